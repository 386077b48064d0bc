// kavro_automation_server: reads the command line, starts logging and crash
// reporting, serves the automation API until SIGINT or SIGTERM, then shuts down.

#include "server_main.h"

int main(int argc, char** argv) { return Varnel::Automation::RunAutomationServer(argc, argv); }
