#include <gtest/gtest.h>

#include "sipserver/pbxsrv.h"

namespace {
// The hooks the SIP server installs at start-up, for every test of a folder
// linking this: the transport and the writer below it reach it through them.
class sip_server_hooks : public ::testing::Environment {
public:
    void SetUp() override { install_sip_server_hooks(); }
};
::testing::Environment* const installed = ::testing::AddGlobalTestEnvironment(new sip_server_hooks);
} // namespace
