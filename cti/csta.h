#pragma once
// CSTA over TCP: application sessions, the documents of the answers, the
// monitors and the call and device events sent to monitoring applications.
// Everything here runs under ctrl_run_mutex.

#include <map>
#include <vector>

#include "cti/csta_vocab.h"
#include "foundation/str.h"

namespace cti {

// Two zero bytes, the 16-bit length, invoke id and message; empty for a
// message the length cannot carry.
str csta_add_response_header(str const& invoke_id, str const& message);
// The child elements of a request body by their local names, lower-cased,
// each with its inner XML; a name that occurs twice keeps the later one.
std::map<str, str> csta_children(str const& body);
// A child of that map by a vocabulary name (matched in any case): its inner
// XML, or its text with the entities decoded; empty when absent.
str csta_child(std::map<str, str> const& children, str const& name);
str csta_text(std::map<str, str> const& children, str const& name);
// <name>value</name>, the value escaped.
str csta_element(str const& name, str const& value);

// ---- answer documents ----
str csta_positive_response(str const& name);
str csta_error_response(str const& operation);
str csta_get_switching_function_devices_response(str const& id);
str csta_monitor_start_success(int id);
str csta_monitor_stop_success();
str csta_get_snapshot_device_response();
str csta_get_features_response();
str csta_get_switching_function_caps_response();
str csta_stop_application_success();
str csta_reset_application_session_timer_success(str const& duration);
str csta_start_application_success(str const& session_id, str const& version, str const& duration);
str csta_get_logical_device_info_response(int account);
// The device list documents of the domain, each small enough for one frame:
// all but the last say lastSegment false.
std::vector<str> csta_switching_function_devices(str const& id, int domain, int only_account);
// Device name to account, in byte order of the names: the extensions of the
// domain.
void assemble_device_list(int domain, std::map<str, int>& devices);

// ---- monitors ----
// The monitors of the device (its canonical user@domain, in any case), in
// ascending id order: each gets the device's events.
std::vector<int> get_monitor_ids(str const& device);
str find_csta_session(int id);

// ---- events ----
// A leg changed state (state empty: the leg's own) or ended.
void notify_csta_application(int leg, str const& from, str const& state, str const& reason);
// A setting of the account changed (dnd, cfa, cfb, cfn, cfn_timeout) or it
// registered (REGISTER true) or unregistered.
void notify_csta_application_non_call(int user, str const& column, str const& value);
// Writes the frame to the connection of the application session; dropped
// when the session or its connection is gone.
void csta_send_event(str const& session_id, str const& frame);

// The request of one service (index of the service table, 0: unknown).
void csta_request(int service, str const& prefix, str const& body, int& status, str& status_text, str& devices,
    str& response, str& csta_state, int link);
void csta_devices_message(str const& id, str& message);

// Ends an application session (its stop, or its timer), its monitors with
// it.
void remove_session(str const& session_id);
// The connection closed: its application sessions end.
void csta_link_closed(int link);
int csta_sessions_size();

} // namespace cti

// Hooks the web server and the accounts and call-control events to CSTA.
void install_csta();
