#pragma once
// The CSTA vocabulary shared by the CSTA services, their documents and the
// events: every name the exchange writes or matches, spelt once.

#include "foundation/str.h"

namespace cti {

// Namespaces and fixed texts
extern str const csta_ed4;              // http://www.ecma-international.org/standards/ecma-323/csta/ed4
extern str const csta_ed3;              // http://www.ecma-international.org/standards/ecma-323/csta/ed3
extern str const csta_session_ns;       // http://www.ecma-international.org/standards/ecma-354/appl_session
extern str const CSTA_PROTOCOL_VERSION; // http://www.ecma-international.org/standards/ecma-323/csta/ed4
extern str const csta_event_invoke_id;  // 9999
extern str const csta_http_error;       // Internal Server Error
extern str const csta_declaration;      // <?xml version="1.0" encoding="UTF-8"?>

// Element and parameter names
extern str const csta_call_tobe_answered;         // callToBeAnswered
extern str const csta_held_call;                  // heldCall
extern str const csta_active_call;                // activeCall
extern str const csta_connection_tobe_cleared;    // connectionToBeCleared
extern str const csta_existing_call;              // existingCall
extern str const csta_call_tobe_diverted;         // callToBeDiverted
extern str const csta_call_tobe_held;             // callToBeHeld
extern str const csta_call_tobe_retrieved;        // callToBeRetrieved
extern str const csta_calling_device;             // callingDevice
extern str const csta_called_directory_number;    // calledDirectoryNumber
extern str const csta_auto_originate;             // autoOriginate
extern str const csta_do_not_prompt;              // doNotPrompt
extern str const csta_call_to_be_picked_up;       // callToBePickedUp
extern str const csta_requesting_device;          // requestingDevice
extern str const csta_ringing_device;             // ringingUser
extern str const csta_call_id;                    // callID
extern str const csta_device_id;                  // deviceID
extern str const csta_transferred_to;             // transferredTo
extern str const csta_consulted_device;           // consultedDevice
extern str const csta_new_destination;            // newDestination
extern str const csta_device;                     // device
extern str const csta_mwi_on;                     // messageWaitingOn
extern str const csta_dnd_on;                     // doNotDisturbOn
extern str const csta_forwarding_type;            // forwardingType
extern str const csta_activate_forward;           // activateForward
extern str const csta_forward_dn;                 // forwardDN
extern str const csta_ring_count;                 // ringCount
extern str const csta_forward_all;                // forwardImmediate
extern str const csta_forward_busy;               // forwardBusy
extern str const csta_forward_noans;              // forwardNoAns
extern str const csta_call_to_be_cleared;         // callToBeCleared
extern str const csta_alternate_call;             // alternateCall
extern str const csta_reconnect_call;             // reconnectCall
extern str const csta_forward_status;             // forwardStatus
extern str const csta_forward_to;                 // forwardTo
extern str const csta_device_identifier;          // deviceIdentifier
extern str const csta_monitor_cross_ref_id;       // monitorCrossRefID
extern str const csta_service_cross_ref_id;       // serviceCrossRefID
extern str const csta_monitor_object;             // monitorObject
extern str const csta_device_object;              // deviceObject
extern str const csta_session_id;                 // sessionID
extern str const csta_requested_session_duration; // requestedSessionDuration
extern str const csta_application_info;           // applicationInfo
extern str const csta_application_id;             // applicationID
extern str const csta_application_specific_info;  // applicationSpecificInfo
extern str const csta_session_login_info;         // SessionLoginInfo
extern str const csta_user_name;                  // userName
extern str const csta_password;                   // password
extern str const csta_domain;                     // domain
extern str const csta_operation;                  // operation
extern str const csta_local_connection_info;      // localConnectionInfo
extern str const csta_cause;                      // cause

// Error values (the operation of a CSTAErrorCode document)
extern str const csta_invalid_session_id;            // invalidSessionID
extern str const csta_invalid_called_device_id;      // invalidCalledDeviceID
extern str const csta_invalid_device_id;             // invalidDeviceID
extern str const csta_invalid_connection_identifier; // invalidConnectionIdentifier
extern str const csta_invalid_connection_state;      // invalidConnectionState
extern str const csta_invalid_callid;                // invalidCallID
extern str const csta_service_not_supported;         // serviceNotSupported
extern str const csta_privilege_violation;           // privilegeViolation
extern str const csta_invalid_monitor_object;        // invalidMonitorObject
extern str const csta_invalid_monitor_crossref_id;   // invalidMonitorCrossRefID
extern str const csta_invalid_forwarding_type;       // invalidForwardingType
extern str const csta_invalid_device_state;          // invalidDeviceState
extern str const csta_server_resources_busy;         // serverResourcesBusy

// Positive responses without content
extern str const csta_alternate_call_response;       // AlternateCallResponse
extern str const csta_answer_call_response;          // AnswerCallResponse
extern str const csta_clear_connection_response;     // ClearConnectionResponse
extern str const csta_deflect_call_response;         // DeflectCallResponse
extern str const csta_set_mwi_response;              // SetMessageWaitingIndicatorResponse
extern str const csta_set_dnd_response;              // SetDoNotDisturbResponse
extern str const csta_set_forwarding_response;       // SetForwardingResponse
extern str const csta_single_step_transfer_response; // SingleStepTransferCallResponse
extern str const csta_hold_call_response;            // HoldCallResponse
extern str const csta_retrieve_call_response;        // RetrieveCallResponse
extern str const csta_reconnect_call_response;       // ReconnectCallResponse

// Connections and devices inside the events
extern str const csta_connection;              // connection
extern str const csta_initiated_connection;    // initiatedConnection
extern str const csta_originated_connection;   // originatedConnection
extern str const csta_established_connection;  // establishedConnection
extern str const csta_dropped_connection;      // droppedConnection
extern str const csta_held_connection;         // heldConnection
extern str const csta_alerting_device;         // alertingDevice
extern str const csta_called_device;           // calledDevice
extern str const csta_initiating_device;       // initiatingDevice
extern str const csta_answering_device;        // answeringDevice
extern str const csta_diverting_device;        // divertingDevice
extern str const csta_releasing_device;        // releasingDevice
extern str const csta_holding_device;          // holdingDevice
extern str const csta_last_redirection_device; // lastRedirectionDevice

// Event documents
extern str const csta_service_initiated_ev;  // ServiceInitiatedEvent
extern str const csta_originated_ev;         // OriginatedEvent
extern str const csta_delivered_ev;          // DeliveredEvent
extern str const csta_established_ev;        // EstablishedEvent
extern str const csta_held_ev;               // HeldEvent
extern str const csta_diverted_ev;           // DivertedEvent
extern str const csta_connection_cleared_ev; // ConnectionClearedEvent
extern str const csta_dnd_ev;                // DoNotDisturbEvent
extern str const csta_forwarding_ev;         // ForwardingEvent
extern str const csta_back_in_service_ev;    // BackInServiceEvent
extern str const csta_out_of_service_ev;     // OutOfServiceEvent

} // namespace cti
