// Placeholder entry point until the command line lands.
#include "server/start_server.hpp"

int main() {
    metricfeed::server::StartServer("127.0.0.1:7777");
    return 0;
}
