// run_agent: a VDA 5050 vehicle (2.0, 2.1 or 3.0) as a program, the Vehicle over the driver a
// factory makes, on a transport chosen by option. Diagnostics go to stderr; stdout
// carries only what the transport puts there.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "mission_adapters/agent/check_driver.hpp"
#include "mission_adapters/agent/log.hpp"
#include "mission_adapters/agent/run_agent.hpp"
#include "mission_adapters/agent/transport.hpp"
#include "mission_adapters/vda5050/factsheet_builder.hpp"
#include "mission_adapters/vda5050/factsheet_config.hpp"
#ifdef MISSION_ADAPTERS_AGENT_MAPS
#include "mission_adapters/vda5050/vehicle_maps.hpp"
#endif

namespace mission_adapters::agent {
namespace {

namespace v = mission_adapters::vda5050;

// Placed by usage_text between the program's summary and its own details. The defaults and ranges
// quoted here are plain text, not taken from Options or parse_options, so a change there needs the
// same change here.
constexpr const char* kOptions =
    "  --stdio                  one JSON message per line: input lines\n"
    "                           {\"topic\": \"order\"|\"instantActions\"|\"local\", \"payload\": {...}},\n"
    "                           output lines {\"topic\": \"state\"|\"connection\"|\"factsheet\", "
    "\"payload\": {...}};\n"
    "                           local commands: emergencyStop, clearEmergency and the robot's own\n"
    "  --broker URI[,URI...]    the vehicle on an MQTT broker (tcp://HOST:PORT, mqtt://, ssl://,\n"
    "                           mqtts://): topics INTERFACE/v2/MANUFACTURER/SERIAL/... (v3 under\n"
    "                           --protocol 3.0); standard input\n"
    "                           takes only the local lines; SIGINT or SIGTERM: OFFLINE, clean\n"
    "                           disconnect, exit 0. Several addresses (comma-separated or the option\n"
    "                           repeated): the first that answers, the others on a drop\n"
    "  --client-id ID           MQTT client id (default: up to 7 characters of the serial and a\n"
    "                           hash of manufacturer and serial, 23 characters at most)\n"
    "  --persistent-session     clean session off: the broker keeps the subscriptions and the QoS 1\n"
    "                           orders sent while the link was down\n"
    "  --interface NAME         first topic level with --broker (default uagv)\n"
    "  --password-file FILE     broker password, first line of FILE (else MISSION_AGENT_PASSWORD);\n"
    "                           the user name comes from MISSION_AGENT_USERNAME\n"
    "  --tls-ca FILE            TLS to every broker address, whatever its scheme, the broker's\n"
    "                           certificate checked against this CA file (TLS asked on any address,\n"
    "                           ssl:// or mqtts://, also means TLS on all of them)\n"
    "  --tls-cert FILE          with --tls-key: the vehicle's own certificate and key (PEM) for a\n"
    "  --tls-key FILE           broker that authenticates clients by certificate; needs --tls-ca\n"
    "  --allow-core-dumps       stay dumpable once a password or key is loaded (default: no core file)\n"
    "  --state-qos 0|1          QoS of state messages with --broker (default 0)\n"
    "  --max-inbound-bytes N    larger order/instantActions messages are rejected (default 1048576);\n"
    "                           with --stdio, longer input lines\n"
    "  --manufacturer NAME      header manufacturer (default mission_adapters)\n"
    "  --serial NAME            header serialNumber (default agent-1)\n"
    "  --edge-ms N              milliseconds per edge, for a driver that simulates (default 1000)\n"
    "  --action-ms N            milliseconds each simulated action runs (default 500)\n"
    "  --braking-ms N           milliseconds a simulated vehicle brakes to stand (default 50)\n"
    "  --state-interval-ms N    longest time between two states (default 30000)\n"
    "  --visualization-ms N     agvPosition and velocity on the visualization topic every N ms\n"
    "                           (default 0: not sent)\n"
    "  --confirm-timeout-ms N   a drive, pause, stop or action the driver has not confirmed after\n"
    "                           N ms is an error in the state (default 5000; 0: never); with\n"
    "                           --check-driver, a command not returned by then is named\n"
    "  --protocol 2.0|2.1|3.0   the VDA 5050 version written and read (default 2.0)\n"
    "  --map-dir DIR            2.1, 3.0: where the vehicle keeps its maps (kept across restarts)\n"
    "  --exit-on-eof            at end of input stop at once instead of finishing the base\n"
    "  --factsheet FILE         a site's factsheet (JSON in the factsheet layout) merged into the\n"
    "                           published one; what the vehicle determines and the driver\n"
    "                           declares wins (a differing file value is logged as a warning).\n"
    "                           A file that does not validate is refused at start (exit 1)\n"
    "  --driver-option KEY=VALUE  handed to the robot's driver (repeatable)\n"
    "  --check-driver           no vehicle, no transport: run the driver contract against the\n"
    "                           driver (the robot drives up to 3 m along its heading and performs\n"
    "                           its declared actions); a table on standard output, exit 0 when it\n"
    "                           conforms, 1 when not\n"
    "  --log-level LEVEL        error, warn, info (default) or debug: events on standard error\n"
    "  -h, --help               print this text and exit\n";

// Starts with its own newline, which gives the blank line after the options or the details. Status
// 2 also covers settings refused after parsing: an invalid_argument from the driver factory, or a
// transport that could not be made.
constexpr const char* kFooter =
    "\n"
    "NAME uses only A-Z a-z 0-9 _ . : - (a topic level).\n"
    "Exit status: 0 done, 1 failed (output, broker link, factsheet file, driver), 2 bad usage.\n";

std::string usage_text(const std::string& program, const AgentHelp& help) {
  std::string text = "usage: " + program + " --stdio [OPTION...]\n" + "       " + program +
                     " --broker URI [OPTION...]\n" + "       " + program + " --check-driver [OPTION...]\n" +
                     "       " + program + " --help\n\n" + help.summary + "\n\n" + kOptions;
  // The details may come with or without a last line end; one is added only when missing, so "x"
  // and "x\n" both leave a single blank line before the footer.
  if (!help.details.empty()) {
    text += "\n" + help.details;
    if (text.back() != '\n') text += "\n";
  }
  return text + kFooter;
}

// Reports a usage problem with the usage text; returns 2.
int usage_error(const Options& options, const AgentHelp& help, const std::string& problem) {
  // Goes to standard error, problem first, so that nothing but messages reaches standard output
  // when --stdio was asked for.
  std::cerr << options.program << ": " << problem << "\n" << usage_text(options.program, help);
  return 2;
}

// Accepts decimal digits only, between min and max inclusive. The digit test comes first because
// strtol by itself would take leading blanks and a sign: "-5", " 5" and "1e3" are refused, "007"
// is 7. `out` is written only on success, so a refused value leaves the default in place.
bool parse_count(const std::string& text, long min, long max, long& out) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  // strtol sets errno on overflow but never clears it, so an older value would make a good number
  // look bad.
  errno = 0;
  char* end = nullptr;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < min || v > max) return false;
  out = v;
  return true;
}

// 0 to run, 1 after --help, 2 after a usage error (already reported).
int parse_options(int argc, char** argv, const AgentHelp& help, Options& options) {
  // Binds options and help so that a branch can report and return 2 in one statement. The
  // `agent::` in the body is needed: the bare name there would mean this lambda itself.
  const auto usage_error = [&](const std::string& problem) {
    return agent::usage_error(options, help, problem);
  };
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    bool has_value = false;
    // Only the first '=' splits, and only for arguments starting with "--":
    // "--driver-option=KEY=VALUE" becomes the option "--driver-option" with the value "KEY=VALUE",
    // while "-h=x" stays whole and ends as an unknown option.
    const auto eq = arg.find('=');
    if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      has_value = true;
    }
    // Prefers the value after '='; it may be empty, as in "--map-dir=", and still counts as given.
    // Otherwise the next argument is consumed whatever it begins with, and the loop's `i` moves
    // past it. False only when no argument is left.
    const auto take_value = [&](std::string& into) {
      if (has_value) {
        into = value;
        return true;
      }
      if (i + 1 >= argc) return false;
      into = argv[++i];
      return true;
    };
    // For options without a value: "--stdio=1" is refused and `into` is left as it was.
    const auto flag = [&](bool& into) {
      if (has_value) return false;
      into = true;
      return true;
    };
    // Acts as soon as it is reached: a bad option before it has already returned 2, and the ones
    // after it are not looked at. That is also why --help needs no transport.
    if (arg == "-h" || arg == "--help") {
      if (has_value) return usage_error("--help takes no value");
      std::cout << usage_text(options.program, help);
      return 1;
    } else if (arg == "--stdio") {
      // `on` only lets flag() refuse a value; the choice itself is kept as the transport's name.
      // Repeating --stdio is accepted, mixing it with --broker is not, in either order.
      bool on = false;
      if (!flag(on)) return usage_error("--stdio takes no value");
      if (!options.transport.empty() && options.transport != "stdio")
        return usage_error("only one transport may be chosen");
      options.transport = "stdio";
    } else if (arg == "--check-driver") {
      if (!flag(options.check_driver)) return usage_error("--check-driver takes no value");
    } else if (arg == "--exit-on-eof") {
      if (!flag(options.exit_on_eof)) return usage_error("--exit-on-eof takes no value");
    } else if (arg == "--manufacturer" || arg == "--serial") {
      std::string name;
      if (!take_value(name)) return usage_error(arg + " needs a value");
      if (!v::valid_topic_level(name))
        return usage_error(arg + " '" + name + "' may use only A-Z a-z 0-9 _ . : -");
      (arg == "--manufacturer" ? options.manufacturer : options.serial) = name;
    } else if (arg == "--edge-ms" || arg == "--state-interval-ms" || arg == "--action-ms" ||
               arg == "--braking-ms") {
      std::string text;
      if (!take_value(text)) return usage_error(arg + " needs a value");
      // The state interval must be at least 1 ms, while the three simulation times may be 0.
      const bool interval = arg == "--state-interval-ms";
      // A reference to the chosen field, so parse_count writes straight into Options and a refused
      // text leaves the default there.
      long& into = interval               ? options.state_interval_ms
                   : arg == "--edge-ms"   ? options.edge_ms
                   : arg == "--action-ms" ? options.action_ms
                                          : options.braking_ms;
      // 86400000 ms is one day. "0" therefore passes for --edge-ms and is refused for
      // --state-interval-ms.
      if (!parse_count(text, interval ? 1 : 0, 86400000L, into))
        return usage_error(arg + " expects a whole number of milliseconds (" + (interval ? "1" : "0") +
                           " to 86400000), not '" + text + "'");
    } else if (arg == "--visualization-ms" || arg == "--confirm-timeout-ms") {
      std::string text;
      if (!take_value(text)) return usage_error(arg + " needs a value");
      // 0 is a valid value for both and switches the feature off: no visualization messages, or no
      // limit on a confirmation.
      long& into = arg == "--visualization-ms" ? options.visualization_ms : options.confirm_timeout_ms;
      if (!parse_count(text, 0, 86400000L, into))
        return usage_error(arg + " expects a whole number of milliseconds (0 to 86400000), not '" + text +
                           "'");
    } else if (arg == "--protocol") {
      std::string text;
      if (!take_value(text)) return usage_error(arg + " needs a value");
      // The version chosen here later selects the factsheet layout and goes into the vehicle's
      // configuration.
      if (!v::parse_protocol_version(text, options.protocol))
        return usage_error("--protocol expects 2.0, 2.1 or 3.0, not '" + text + "'");
    } else if (arg == "--map-dir") {
      if (!take_value(options.map_dir) || options.map_dir.empty())
        return usage_error(arg + " needs a directory");
    } else if (arg == "--factsheet") {
      // An empty name is refused as well, because run_agent reads an empty factsheet_file as "no
      // file given" and would silently skip it.
      if (!take_value(options.factsheet_file) || options.factsheet_file.empty())
        return usage_error(arg + " needs a file");
    } else if (arg == "--driver-option") {
      // Taken separately: the value itself is KEY=VALUE.
      std::string text;
      if (!take_value(text)) return usage_error(arg + " needs KEY=VALUE");
      // The key ends at the first '=' and must not be empty; the value may be. "speed=a=b" gives
      // the key "speed" and the value "a=b", "speed=" gives an empty value, "=3" and "speed" are
      // refused.
      const auto at = text.find('=');
      if (at == 0 || at == std::string::npos)
        return usage_error("--driver-option expects KEY=VALUE, not '" + text + "'");
      // When a key is repeated, the last value wins.
      options.driver_options[text.substr(0, at)] = text.substr(at + 1);
    } else if (arg == "--log-level") {
      std::string text;
      Level level;
      if (!take_value(text)) return usage_error(arg + " needs a value");
      if (!parse_level(text, level))
        return usage_error("--log-level expects error, warn, info or debug, not '" + text + "'");
      // Set at once instead of being kept in Options, so it already holds for what is logged after
      // parsing, such as factsheet warnings.
      logger().set_level(level);
    } else if (detail::is_broker_flag(arg)) {
      if (has_value) return usage_error(arg + " takes no value");
      // Flags share the setter with the options that take a value; the empty string only fills the
      // parameter.
      const std::string problem = detail::set_broker_option(options.broker, arg, "");
      if (!problem.empty()) return usage_error(problem);
    } else if (detail::is_broker_option(arg)) {
      std::string text;
      if (!take_value(text)) return usage_error(arg + " needs a value");
      // The setter checks the value and stores it in options.broker; a text coming back is the
      // problem to report, an empty one means it was taken.
      const std::string problem = detail::set_broker_option(options.broker, arg, text);
      if (!problem.empty()) return usage_error(problem);
      // Only --broker itself picks the transport. The other broker options merely store settings,
      // so "--client-id a" alone still ends with "no transport chosen".
      if (arg == "--broker") {
        if (!options.transport.empty() && options.transport != "broker")
          return usage_error("only one transport may be chosen");
        options.transport = "broker";
      }
    } else if (arg.size() > 1 && arg[0] == '-') {
      return usage_error("unknown option '" + arg + "'");
    } else {
      // Also reached by an empty argument and by a lone "-", which the size test above keeps from
      // being read as an option.
      return usage_error("unexpected argument '" + arg + "'");
    }
  }
  // Checked after the loop because the options may come in any order.
  if (options.check_driver && !options.transport.empty())
    return usage_error("--check-driver runs without a transport");
  if (options.transport.empty() && !options.check_driver)
    return usage_error("no transport chosen (--stdio or --broker)");
  return 0;
}

// "/usr/bin/robot" gives "robot". A null or empty path, or one ending in '/', gives
// "mission-agent", so log lines and the usage text always have a name to show.
std::string base_name(const char* path) {
  const std::string p = path == nullptr ? "" : path;
  const auto slash = p.find_last_of('/');
  const std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
  return name.empty() ? "mission-agent" : name;
}

// An id from a message, fit for a log line: at most 100 characters, control
// characters as '?'.
std::string printable(const std::string& id) {
  // The cut counts bytes, and the "..." comes on top of it: an id of 100 bytes stays whole, one of
  // 101 becomes 103 bytes long.
  std::string out = id.substr(0, 100);
  // Without the cast, bytes from 0x80 up would be negative where char is signed, fall below 0x20
  // and turn UTF-8 text into question marks.
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  // Replacing characters keeps the length, so a difference in size can only come from the cut.
  if (id.size() > out.size()) out += "...";
  return out;
}

// The vehicle's operator events as log lines; ids only, never a payload.
void log_vehicle_event(const v::VehicleEvent& e) {
  using K = v::VehicleEvent::Kind;
  std::string order = "order '" + printable(e.orderId) + "'";
  // The update id is optional; it is read only when present.
  if (e.orderUpdateId) order += " (update " + std::to_string(*e.orderUpdateId) + ")";
  switch (e.kind) {
    case K::orderAccepted: logger().info(order + " accepted"); break;
    case K::orderRejected:
      // A rejected message may have had no order id to read, and an error type may be absent; each
      // gets words of its own instead of an empty gap in the line.
      logger().warn((e.orderId.empty() ? std::string("an unreadable order") : order) +
                    " rejected: " + (e.errorType.empty() ? std::string("no error type") : e.errorType));
      break;
    case K::instantAction:
      logger().info("instant action " + printable(e.actionType) + " '" + printable(e.actionId) +
                    "' received");
      break;
    case K::emergencyStop: logger().warn("emergency stop"); break;
    case K::emergencyCleared: logger().info("emergency stop cleared"); break;
  }
}

// --check-driver: the contract's table on standard output; 0 conforms, 1 not.
// `made` is left alive for ever when a command never returned (the driver is still
// inside it and attached to the check's sink).
int check_driver_command(const Options& options, AgentDriver& made) {
  // Exit status 1 has three causes here: the check threw, a command never returned, or the driver
  // does not conform. The log line tells which.
  DriverCheckOptions check;
  // Each awaited report gets several simulated edges' and actions' time, 10 s at least.
  const long per_step = 3 * (options.edge_ms + options.action_ms + options.braking_ms);
  // With the defaults, 3 * (1000 + 500 + 50) is 4650, so 10000 applies; with --edge-ms 5000 it is
  // 3 * 5550 = 16650. At the largest values parse_options lets through the sum is 777600000, which
  // fits even a 32-bit long.
  check.timeout = std::chrono::milliseconds(std::max(10000L, per_step));
  // The vehicle's own limit for a command; with the vehicle's off (0) the check keeps its default.
  if (options.confirm_timeout_ms > 0)
    check.confirmationTimeout = std::chrono::milliseconds(options.confirm_timeout_ms);
  logger().info("checking the driver against the contract");
  DriverCheckResult result;
  try {
    result = check_driver(*made.driver, check);
  } catch (const std::exception& e) {
    logger().error(std::string("the driver check stopped: ") + e.what() + "; exit 1");
    return 1;
  }
  // Printed before the abandoned case is handled, so the table comes out there too.
  print_driver_check(std::cout, result);
  std::cout.flush();
  if (!result.abandoned.empty()) {
    // `made` is run_agent's own object, passed by reference so that it can be moved from below;
    // what run_agent destroys on return then no longer holds the driver.
    logger().error(result.abandoned + " never returned; the driver is left attached as it is; exit 1");
    // Neither destroyed nor detached: a static pointer keeps both reachable.
    static const auto* const kept = new std::pair<AgentDriver, std::shared_ptr<v::DriverReports>>(
        std::move(made), std::move(result.attachedSink));
    static_cast<void>(kept);
    return 1;
  }
  const bool ok = result.conforms();
  logger().info(ok ? "the driver conforms; exit 0" : "the driver does not conform; exit 1");
  return ok ? 0 : 1;
}

}  // namespace

// Parses, reads the site file, makes the driver, then the transport, then the vehicle, and each
// failure returns before the next step. The order of the local variables matters as well: they are
// destroyed in reverse, so the vehicle goes while the driver and the transport it uses still
// exist.
int run_agent(int argc, char** argv, DriverFactory factory, const AgentHelp& help) {
  Options options;
  options.program = base_name(argc > 0 ? argv[0] : nullptr);
  logger().set_program(options.program);
  // Parser results are not exit statuses: its 1 means the help was printed, which is a success and
  // exits 0.
  switch (parse_options(argc, argv, help, options)) {
    case 1: return 0;
    case 2: return 2;
    default: break;
  }

  // Stays empty without --factsheet; the vehicle's configuration then gets no site sections.
  std::optional<v::Json> site;
  if (!options.factsheet_file.empty()) {
    try {
      // A 3.0 vehicle reads the file under 3.0's names; 2.x vehicles in the 2.0 layout
      // as before (2.1 adds only optional sections to it).
      const v::FactsheetVersion layout = options.protocol == v::ProtocolVersion::V3_0
                                             ? v::FactsheetVersion::v3_0
                                             : v::FactsheetVersion::v2_0;
      site = v::load_factsheet_file(options.factsheet_file, layout);
      // Unknown members only cause a warning. They are looked up before the conversion below,
      // while the record still has the names written in the file.
      for (const std::string& path : v::unknown_factsheet_members(*site, layout))
        logger().warn(options.factsheet_file + ": " + path +
                      ": not a member of the factsheet layout, kept as it is");
      site = v::site_factsheet_record(*site, layout);  // the records' names
    } catch (const v::FactsheetError& e) {
      logger().error(std::string(e.what()) + "; exit 1");
      return 1;
    }
  }

  AgentDriver made;
  try {
    made = factory(options);
  } catch (const std::invalid_argument& e) {
    // The factory's way to refuse its options: the usage text and status 2. This handler must come
    // before the one for std::exception, its base class, or such a refusal would end as status 1.
    return usage_error(options, help, e.what());
  } catch (const std::exception& e) {
    logger().error(std::string("the driver could not be made: ") + e.what() + "; exit 1");
    return 1;
  }
  // The driver is dereferenced from here on, so an empty pointer has to stop the start.
  if (!made.driver) {
    logger().error("the driver factory returned no driver; exit 1");
    return 1;
  }
  // Leaves before any transport is made; parse_options lets an empty transport name through only
  // for this case.
  if (options.check_driver) return check_driver_command(options, made);

  std::unique_ptr<Transport> transport;
  if (options.transport == "broker") {
    std::string problem;
    transport = detail::make_mqtt_transport(options, problem);
    // Null means the settings were refused, for example --tls-cert without --tls-key, hence the
    // usage text and status 2.
    if (!transport) return usage_error(options, help, problem);
  } else {
    transport = detail::make_stdio_transport();
  }

  // Taken before the vehicle exists, because the vehicle is constructed with the function it
  // publishes through.
  v::PublishFn sink = transport->sink();

  v::VehicleConfig config;
  config.manufacturer = options.manufacturer;
  config.serialNumber = options.serial;
  config.stateInterval = std::chrono::milliseconds(options.state_interval_ms);
  config.protocol = options.protocol;
  config.mapDir = options.map_dir;
  config.visualizationInterval = std::chrono::milliseconds(options.visualization_ms);
  config.confirmationTimeout = std::chrono::milliseconds(options.confirm_timeout_ms);
  // The vehicle merges the site's sections under what it determines itself.
  if (site) config.siteFactsheet = *site;
  // Kept among the broker options but handed to the vehicle with either transport.
  config.maxMessageLength = options.broker.max_inbound_bytes;
  // The agent's log is its standard error; a logReport marks the place in it, under
  // the program's own name (the one its log lines carry).
  config.logReport = [program = options.program](const std::string& reason) {
    // The reason comes from a message, so it is cleaned and shortened before it is logged. The
    // program name is captured by copy, so the handler does not depend on `options`.
    logger().info("logReport requested: " + printable(reason));
    return "standard error of " + program + ", pid " + std::to_string(::getpid());
  };
  // What the factsheet states that nobody declared, or the driver states over the site file.
  for (const v::FactsheetNote& note :
       v::factsheet_notes(v::VehicleCore::factsheet_inputs(config), made.driver->capabilities())) {
    // A warning concerns a value in the site's file and is logged under that file's name; the
    // remaining notes go out as plain information.
    if (note.level == v::FactsheetNote::Level::warning) {
      logger().warn(options.factsheet_file + ": " + note.text);
    } else {
      logger().info("factsheet: " + note.text);
    }
  }
  // From here to the end the library's own lines go to the log, never to standard
  // output (the JSON channel of --stdio); declared first, restored last.
  detail::LibraryLinesToLog library_lines;
  // An optional, so that the vehicle can be constructed inside the try block and still live to the
  // end of the function.
  std::optional<v::Vehicle> made_vehicle;
  try {
    made_vehicle.emplace(config, *made.driver, sink);
  } catch (const v::FactsheetError& e) {
    logger().error(std::string(e.what()) + "; exit 1");
    return 1;
  } catch (const v::MapStoreError& e) {
    logger().error(std::string(e.what()) + "; exit 1");
    return 1;
  }
  v::Vehicle& vehicle = *made_vehicle;
  // Set before transport->run; the MQTT transport starts the vehicle there, so its events find the
  // handler in place.
  vehicle.setEventHandler(log_vehicle_event);
  // A broken map index is set aside, not fatal: the operator hears of it here.
  if (const v::MapStore* store = vehicle.mapStore()) {
    // Each text is copied because control characters are replaced in it. Unlike printable(), this
    // keeps the full length.
    for (std::string problem : store->problems()) {
      for (char& c : problem)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
      logger().warn(problem);
    }
  }
#ifdef MISSION_ADAPTERS_AGENT_MAPS
  // downloadMap fetches into --map-dir; without one the vehicle refuses it.
  std::optional<v::VehicleMapDownloads> downloads;
  // Declared after the vehicle it works on, and so destroyed before it.
  if (vehicle.mapStore() != nullptr) downloads.emplace(vehicle);
#endif
  // What a transport needs to serve the robot: the vehicle, the driver, the options and the
  // robot's own local commands. The MQTT transport passes it on to apply_local_command for each
  // `local` line.
  Session session{vehicle, *made.driver, options, made.local_command};
  // Blocks until the transport ends, and its result is the exit status: over MQTT 0 after a stop
  // signal or a shutdown action, 1 when the link could not be attached.
  const int status = transport->run(session);
  return status;
}

}  // namespace mission_adapters::agent
