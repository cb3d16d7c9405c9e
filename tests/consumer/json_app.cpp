// Consumer of mission_adapters::json: the header and its nlohmann_json dependency
// resolve from the installed package.
#include <iostream>

#include "mission_adapters/json.hpp"

int main() {
  std::cout << "consumer: mission_adapters::json with nlohmann_json " << NLOHMANN_JSON_VERSION_MAJOR << '.'
            << NLOHMANN_JSON_VERSION_MINOR << '\n';
  return 0;
}
