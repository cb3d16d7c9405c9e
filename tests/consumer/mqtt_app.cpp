// Consumer of mission_adapters::mqtt: a client made (not connected) through the
// installed package and its libmosquitto dependency.
#include <iostream>

#include "mission_adapters/mqtt/client.hpp"

int main() {
  mission_adapters::mqtt::Options options;
  options.server_uri = "tcp://127.0.0.1:1";
  options.client_id = "consumer";
  mission_adapters::mqtt::Client client(
      options, [] {}, [](const std::string&, std::string) {});
  std::cout << "consumer: mission_adapters::mqtt client made, connected " << client.connected() << '\n';
  return client.connected() ? 1 : 0;
}
