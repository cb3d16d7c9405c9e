// A robot program built against the installed mission_adapters package: the robot's
// own driver (line_driver.hpp) behind a VDA 5050 Vehicle, on standard streams.
//
//   robot_program [--manufacturer NAME] [--serial NAME] [--speed M/S] [--factsheet FILE] < session.jsonl
//
// Each input line is {"topic": "order" | "instantActions", "payload": {...}}; each
// message the vehicle publishes is one such line on standard output. At end of input
// it lets the base finish, says OFFLINE and exits 0; 1 for a factsheet file it
// refuses, 2 for bad usage.
//
// The input loop below stands in for the library's agent main, which does not exist
// yet: once mission_adapters::run_agent(argc, argv, driver_factory) is installed,
// this program becomes a call to it with a factory making a LineDriver (and gets
// MQTT, options, signals and logging with it). Until the vehicle takes a factsheet
// file itself, the published factsheet is merged with the site's file here.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>

#include "line_driver.hpp"
#include "mission_adapters/vda5050/factsheet_config.hpp"
#include "mission_adapters/vda5050/vehicle.hpp"

namespace v = mission_adapters::vda5050;

namespace {

constexpr const char* kUsage =
    "usage: robot_program [--manufacturer NAME] [--serial NAME] [--speed M/S] [--factsheet FILE]\n"
    "                     < session.jsonl\n";

// The factsheet the vehicle wrote, with the site's sections under its own parts.
std::string with_site(const std::string& payload, const v::Json& site) {
  const v::Json written = v::Json::parse(payload);
  v::Json parts = {{"protocolLimits", written.at("protocolLimits")},
                   {"protocolFeatures", written.at("protocolFeatures")}};
  v::Json merged = v::merge_factsheet(site, parts);
  for (const char* key : {"headerId", "timestamp", "version", "manufacturer", "serialNumber"})
    merged[key] = written.at(key);
  return merged.dump();
}

}  // namespace

int main(int argc, char** argv) {
  v::VehicleConfig config;
  config.manufacturer = "acme";
  config.serialNumber = "r2";
  std::optional<v::Json> site;
  double speed = 2.0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc ||
        (arg != "--manufacturer" && arg != "--serial" && arg != "--speed" && arg != "--factsheet")) {
      std::cerr << kUsage;
      return 2;
    }
    const std::string value = argv[++i];
    if (arg == "--factsheet") {
      try {
        site = v::load_factsheet_file(value);
        for (const std::string& path : v::unknown_factsheet_members(*site))
          std::cerr << "robot_program: warning: " << value << ": " << path
                    << ": not a member of the factsheet layout, kept as it is\n";
      } catch (const v::FactsheetError& e) {
        std::cerr << "robot_program: " << e.what() << "\n";
        return 1;
      }
    } else if (arg == "--speed") {
      char* end = nullptr;
      speed = std::strtod(value.c_str(), &end);
      if (end == value.c_str() || *end != '\0' || !(speed > 0.0 && speed <= 10.0)) {
        std::cerr << "robot_program: --speed '" << value << "': expected m/s above 0, at most 10\n";
        return 2;
      }
    } else if (!v::valid_topic_level(value)) {
      std::cerr << "robot_program: " << arg << " '" << value << "' is not a valid topic level\n";
      return 2;
    } else {
      (arg == "--manufacturer" ? config.manufacturer : config.serialNumber) = value;
    }
  }

  std::mutex out_mutex;  // one whole line at a time
  const v::PublishFn publish = [&](v::Topic topic, std::string payload) {
    if (topic == v::Topic::factsheet && site) payload = with_site(payload, *site);
    const std::string line =
        std::string("{\"topic\":\"") + v::topic_name(topic) + "\",\"payload\":" + payload + "}\n";
    std::lock_guard<std::mutex> lock(out_mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  };

  robot::LineDriver driver(speed);
  v::Vehicle vehicle(config, driver, publish);
  vehicle.start();
  vehicle.connected();
  vehicle.publishFactsheet();

  std::string line;
  unsigned long number = 0;
  while (std::getline(std::cin, line)) {
    ++number;
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    const v::Json message = v::Json::parse(line, nullptr, /*allow_exceptions=*/false);
    const bool framed = message.is_object() && message.contains("topic") && message.contains("payload") &&
                        message["topic"].is_string();
    const std::string topic = framed ? message["topic"].get<std::string>() : "";
    if (topic != "order" && topic != "instantActions") {
      vehicle.reportInputError("input line " + std::to_string(number) +
                               ": expected {\"topic\": \"order\" | \"instantActions\", \"payload\": {...}}");
      continue;
    }
    vehicle.receive(topic == "order" ? v::Topic::order : v::Topic::instantActions,
                    message["payload"].dump(-1, ' ', false, v::Json::error_handler_t::replace));
  }
  while (!vehicle.waitBaseDone(std::chrono::seconds(60))) {
  }
  vehicle.stop();
  vehicle.disconnecting();
  return 0;
}
