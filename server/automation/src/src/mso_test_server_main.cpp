// kavro_mso_test_server: the automation server for end-to-end tests of MSO
// captures. Same command line and listening line as kavro_automation_server;
// before listening it adds a simulated MSO "F424C" with a digital probe on
// instrument port 1 and the default signal on every scope channel. Built for
// tests only, never installed.

#include "server_main.h"

#include "test_mso.h"

int main(int argc, char** argv)
{
    return Varnel::Automation::RunAutomationServer(argc, argv, Varnel::Automation::AddTestMso);
}
