#pragma once
// What the page templates need of the subsystems above the web server: the
// start-up installs the accounts' answers into web/web_hooks.h and adds the
// call-list loop blocks, which read the call records.

void install_template_services();
