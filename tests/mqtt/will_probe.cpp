// A process with one mqtt::Client and a last will, for the tests that end a client
// abruptly: `will_probe URI CLIENT_ID WILL_TOPIC WILL_PAYLOAD`. Prints "up" once
// connected, then stops cleanly at the end of its standard input.

#include <iostream>
#include <string>

#include "mission_adapters/mqtt/client.hpp"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: will_probe URI CLIENT_ID WILL_TOPIC WILL_PAYLOAD\n";
    return 2;
  }
  mission_adapters::mqtt::Options options;
  options.server_uri = argv[1];
  options.client_id = argv[2];
  options.will = mission_adapters::mqtt::Message{argv[3], argv[4], 1, true};
  mission_adapters::mqtt::Client client(
      options, [] { std::cout << "up" << std::endl; }, nullptr);
  client.start();
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  client.stop();
  return 0;
}
