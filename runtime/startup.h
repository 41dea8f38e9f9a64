#pragma once
// Start-up of the daemon: the command line, the configuration (re)load, the
// soft restart after a restored backup and the first-start check for a
// domain.

#include "foundation/str.h"

// What main keeps of its command line for itself; applied only after the
// configuration has been read. The other options set the process-wide
// values of runtime/process.h at once.
struct command_line {
    str pid_file;
    int log_level = -1; // -1: keep the configured threshold
    int http_port = 0;  // 0: keep the configured port
    int https_port = 0;
};

// parse_command_line's result when start-up goes on; any other result is
// the exit code.
inline constexpr int keep_going = -1;

// Both with main in tolmund.cpp. Options act in command-line order:
// "--dir" changes directory at once, "--version" ends the parsing.
int parse_command_line(int argc, char** argv, command_line& cl);
// The option summary on standard error.
void usage();

// Creates the default domain "localhost", or restores the default
// configuration, when the domains table has no rows.
void init_setup();
// Fetches a configuration from a URL (refused with a log line naming it until
// the outbound client can verify an HTTPS server); with an empty URL restores
// the default configuration, or creates the default domain when there is
// none.
void load_web_config(str const& url);
// The default configuration restored (restore_default_config), the command
// line's ports over it and the exchange as a restart would leave it
// (refresh_after_document); the outcome noted for the maintenance page.
// False when nothing was applied.
bool restore_default_and_refresh();
// Keeps the command line's log threshold and web ports, which every
// reading of the settings (start, soft restart, restored default) applies
// again over the configured ones, in memory only.
void set_command_line_overrides(command_line const& cl);
// Settings, tables and logging from disk again, the command line's values
// over them; every call is cleared, the
// stored data upgraded and repaired.
void reload_config();
// At start, after reload_config: a configuration document that was applied
// but not yet wholly written when the process ended (a crash, a kill) is
// applied again, so that the installation is the one after it, as it was
// before the stop; a restart would leave the rest as it is.
void resume_held_documents();
// Soft restart without leaving the process: after a restored backup. The
// caller holds ctrl_run_mutex.
void restart();
// Unlimited core files (soft and hard limit); start-up does not call it.
void enable_core_dumps();
