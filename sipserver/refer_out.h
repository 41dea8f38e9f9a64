#pragma once
// SendRefer: call control asks a registered device to place a call itself,
// by a REFER sent along the device's registration. srv_run_mutex held.

#include "foundation/str.h"

void registrar_send_refer(str const& body);
