#pragma once
// The operator console's caches.

// Entries of the caches of queue agents and of queue calls.
int current_ajax_acd_agents_size();
int current_ajax_acd_calls_size();

// The AJAX builders and the permission checks of the AJAX actions.
void install_webadmin_ajax();
