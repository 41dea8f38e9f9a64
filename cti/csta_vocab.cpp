#include "cti/csta_vocab.h"

namespace cti {

// Namespaces and fixed texts
str const csta_ed4("http://www.ecma-international.org/standards/ecma-323/csta/ed4");
str const csta_ed3("http://www.ecma-international.org/standards/ecma-323/csta/ed3");
str const csta_session_ns("http://www.ecma-international.org/standards/ecma-354/appl_session");
str const CSTA_PROTOCOL_VERSION("http://www.ecma-international.org/standards/ecma-323/csta/ed4");
str const csta_event_invoke_id("9999");
str const csta_http_error("Internal Server Error");
str const csta_declaration("<?xml version=\"1.0\" encoding=\"UTF-8\"?>");

// Element and parameter names
str const csta_call_tobe_answered("callToBeAnswered");
str const csta_held_call("heldCall");
str const csta_active_call("activeCall");
str const csta_connection_tobe_cleared("connectionToBeCleared");
str const csta_existing_call("existingCall");
str const csta_call_tobe_diverted("callToBeDiverted");
str const csta_call_tobe_held("callToBeHeld");
str const csta_call_tobe_retrieved("callToBeRetrieved");
str const csta_calling_device("callingDevice");
str const csta_called_directory_number("calledDirectoryNumber");
str const csta_auto_originate("autoOriginate");
str const csta_do_not_prompt("doNotPrompt");
str const csta_call_to_be_picked_up("callToBePickedUp");
str const csta_requesting_device("requestingDevice");
str const csta_ringing_device("ringingUser");
str const csta_call_id("callID");
str const csta_device_id("deviceID");
str const csta_transferred_to("transferredTo");
str const csta_consulted_device("consultedDevice");
str const csta_new_destination("newDestination");
str const csta_device("device");
str const csta_mwi_on("messageWaitingOn");
str const csta_dnd_on("doNotDisturbOn");
str const csta_forwarding_type("forwardingType");
str const csta_activate_forward("activateForward");
str const csta_forward_dn("forwardDN");
str const csta_ring_count("ringCount");
str const csta_forward_all("forwardImmediate");
str const csta_forward_busy("forwardBusy");
str const csta_forward_noans("forwardNoAns");
str const csta_call_to_be_cleared("callToBeCleared");
str const csta_alternate_call("alternateCall");
str const csta_reconnect_call("reconnectCall");
str const csta_forward_status("forwardStatus");
str const csta_forward_to("forwardTo");
str const csta_device_identifier("deviceIdentifier");
str const csta_monitor_cross_ref_id("monitorCrossRefID");
str const csta_service_cross_ref_id("serviceCrossRefID");
str const csta_monitor_object("monitorObject");
str const csta_device_object("deviceObject");
str const csta_session_id("sessionID");
str const csta_requested_session_duration("requestedSessionDuration");
str const csta_application_info("applicationInfo");
str const csta_application_id("applicationID");
str const csta_application_specific_info("applicationSpecificInfo");
str const csta_session_login_info("SessionLoginInfo");
str const csta_user_name("userName");
str const csta_password("password");
str const csta_domain("domain");
str const csta_operation("operation");
str const csta_local_connection_info("localConnectionInfo");
str const csta_cause("cause");

// Error values (the operation of a CSTAErrorCode document)
str const csta_invalid_session_id("invalidSessionID");
str const csta_invalid_called_device_id("invalidCalledDeviceID");
str const csta_invalid_device_id("invalidDeviceID");
str const csta_invalid_connection_identifier("invalidConnectionIdentifier");
str const csta_invalid_connection_state("invalidConnectionState");
str const csta_invalid_callid("invalidCallID");
str const csta_service_not_supported("serviceNotSupported");
str const csta_privilege_violation("privilegeViolation");
str const csta_invalid_monitor_object("invalidMonitorObject");
str const csta_invalid_monitor_crossref_id("invalidMonitorCrossRefID");
str const csta_invalid_forwarding_type("invalidForwardingType");
str const csta_invalid_device_state("invalidDeviceState");
str const csta_server_resources_busy("serverResourcesBusy");

// Positive responses without content
str const csta_alternate_call_response("AlternateCallResponse");
str const csta_answer_call_response("AnswerCallResponse");
str const csta_clear_connection_response("ClearConnectionResponse");
str const csta_deflect_call_response("DeflectCallResponse");
str const csta_set_mwi_response("SetMessageWaitingIndicatorResponse");
str const csta_set_dnd_response("SetDoNotDisturbResponse");
str const csta_set_forwarding_response("SetForwardingResponse");
str const csta_single_step_transfer_response("SingleStepTransferCallResponse");
str const csta_hold_call_response("HoldCallResponse");
str const csta_retrieve_call_response("RetrieveCallResponse");
str const csta_reconnect_call_response("ReconnectCallResponse");

// Connections and devices inside the events
str const csta_connection("connection");
str const csta_initiated_connection("initiatedConnection");
str const csta_originated_connection("originatedConnection");
str const csta_established_connection("establishedConnection");
str const csta_dropped_connection("droppedConnection");
str const csta_held_connection("heldConnection");
str const csta_alerting_device("alertingDevice");
str const csta_called_device("calledDevice");
str const csta_initiating_device("initiatingDevice");
str const csta_answering_device("answeringDevice");
str const csta_diverting_device("divertingDevice");
str const csta_releasing_device("releasingDevice");
str const csta_holding_device("holdingDevice");
str const csta_last_redirection_device("lastRedirectionDevice");

// Event documents
str const csta_service_initiated_ev("ServiceInitiatedEvent");
str const csta_originated_ev("OriginatedEvent");
str const csta_delivered_ev("DeliveredEvent");
str const csta_established_ev("EstablishedEvent");
str const csta_held_ev("HeldEvent");
str const csta_diverted_ev("DivertedEvent");
str const csta_connection_cleared_ev("ConnectionClearedEvent");
str const csta_dnd_ev("DoNotDisturbEvent");
str const csta_forwarding_ev("ForwardingEvent");
str const csta_back_in_service_ev("BackInServiceEvent");
str const csta_out_of_service_ev("OutOfServiceEvent");

} // namespace cti
