// Reading orders and instant actions: nlohmann's DOM (today's reader, codec.hpp)
// against readers that build no DOM. Parse only: nlohmann's DOM, nlohmann's SAX
// with a handler that keeps nothing (the floor of any reader on that SAX), and,
// where simdjson is found, its DOM and its On-Demand walk over every value. Parse
// and read: read_order / read_instant_actions beside a prototype On-Demand reader
// that fills the same records and, on any doubt, gives the text to today's reader,
// so every rejection and its JSON path stay today's (docs/performance.md).
//
// The messages are the written samples of tests/vda5050/messages. Each benchmark
// first checks that its reader gives today's records (or, for broken variants, that
// the prototype refuses them), and reports an error otherwise.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "mission_adapters/vda5050/codec.hpp"

#ifdef MISSION_ADAPTERS_BENCH_SIMDJSON
#include <simdjson.h>
#endif

namespace {

namespace v = mission_adapters::vda5050;
using v::Json;

struct Sample {
  const char* name;
  const char* file;  // under tests/vda5050/messages
  bool order;        // else instantActions
};

// Typical messages: orders of a few nodes with positions and actions, and the
// instant actions a master control sends most.
const Sample kSamples[] = {
    {"order_base_and_horizon", "order/base_and_horizon.json", true},
    {"order_actions_with_parameters", "order/actions_with_parameters.json", true},
    {"order_node_positions", "order/node_positions.json", true},
    {"instant_pause", "instantActions/pause.json", false},
    {"instant_init_position", "instantActions/init_position.json", false},
};

std::string text_of(const Sample& s) {
  std::ifstream in(std::string(MISSION_ADAPTERS_VDA5050_MESSAGES_DIR) + "/" + s.file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// What today's reader makes of a sample, written back: the records compared as text.
std::string today(const Sample& s, const std::string& text) {
  return s.order ? v::write(v::read_order(text)) : v::write(v::read_instant_actions(text));
}

void label(benchmark::State& state, const Sample& s, const std::string& text) {
  state.SetLabel(s.name);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

// ---- parse only ----

void BM_Reader_Parse_NlohmannDom(benchmark::State& state) {
  const Sample& s = kSamples[state.range(0)];
  const std::string text = text_of(s);
  for (auto _ : state) {
    Json j = Json::parse(text, nullptr, false);
    benchmark::DoNotOptimize(j);
  }
  label(state, s, text);
}

// Accepts every event and keeps nothing.
struct NullSax : nlohmann::json_sax<Json> {
  bool null() override { return true; }
  bool boolean(bool /*val*/) override { return true; }
  bool number_integer(number_integer_t /*val*/) override { return true; }
  bool number_unsigned(number_unsigned_t /*val*/) override { return true; }
  bool number_float(number_float_t /*val*/, const string_t& /*s*/) override { return true; }
  bool string(string_t& /*val*/) override { return true; }
  bool binary(binary_t& /*val*/) override { return true; }
  bool start_object(std::size_t /*elements*/) override { return true; }
  bool key(string_t& /*val*/) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t /*elements*/) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& /*ex*/) override {
    return false;
  }
};

void BM_Reader_Parse_NlohmannSax(benchmark::State& state) {
  const Sample& s = kSamples[state.range(0)];
  const std::string text = text_of(s);
  NullSax sax;
  for (auto _ : state) {
    const bool ok = Json::sax_parse(text, &sax);
    benchmark::DoNotOptimize(ok);
  }
  label(state, s, text);
}

// ---- parse and read: today ----

void BM_Reader_Read_Today(benchmark::State& state) {
  const Sample& s = kSamples[state.range(0)];
  const std::string text = text_of(s);
  try {
    if (today(s, text).empty()) throw v::MessageError("", "nothing written");
  } catch (const v::MessageError& e) {
    state.SkipWithError((std::string("the sample does not read: ") + e.what()).c_str());
    return;
  }
  for (auto _ : state) {
    if (s.order) {
      v::Order o = v::read_order(text);
      benchmark::DoNotOptimize(o);
    } else {
      v::InstantActions m = v::read_instant_actions(text);
      benchmark::DoNotOptimize(m);
    }
  }
  label(state, s, text);
}

#ifdef MISSION_ADAPTERS_BENCH_SIMDJSON

namespace od = simdjson::ondemand;

void BM_Reader_Parse_SimdjsonDom(benchmark::State& state) {
  const Sample& s = kSamples[state.range(0)];
  const std::string text = text_of(s);
  simdjson::dom::parser parser;
  for (auto _ : state) {
    const simdjson::padded_string padded(text);  // the message arrives in a std::string
    simdjson::dom::element root;
    const auto error = parser.parse(padded).get(root);
    benchmark::DoNotOptimize(error);
    benchmark::DoNotOptimize(root);
  }
  label(state, s, text);
}

// On-Demand parses a value only when it is read: this walk reads every one.
std::size_t walk(od::value v) {
  od::json_type type;
  if (v.type().get(type)) return 0;
  switch (type) {
    case od::json_type::object: {
      std::size_t n = 1;
      for (auto field : v.get_object()) n += walk(field.value());
      return n;
    }
    case od::json_type::array: {
      std::size_t n = 1;
      for (auto element : v.get_array()) n += walk(element.value_unsafe());
      return n;
    }
    case od::json_type::string: return v.get_string().error() ? 0 : 1;
    case od::json_type::number: return v.get_double().error() ? 0 : 1;
    case od::json_type::boolean: return v.get_bool().error() ? 0 : 1;
    case od::json_type::null: return v.is_null().value_unsafe() ? 1 : 0;
  }
  return 0;
}

void BM_Reader_Parse_SimdjsonOnDemand(benchmark::State& state) {
  const Sample& s = kSamples[state.range(0)];
  const std::string text = text_of(s);
  od::parser parser;
  for (auto _ : state) {
    const simdjson::padded_string padded(text);
    od::document doc = parser.iterate(padded);
    std::size_t n = 0;
    od::object root;
    if (!doc.get_object().get(root)) {
      for (auto field : root) n += walk(field.value());
    }
    benchmark::DoNotOptimize(n);
  }
  label(state, s, text);
}

// ---- the prototype On-Demand reader ----
//
// It accepts only what today's reader accepts and fills the same records; anything
// it is not sure of (a type, a range, a missing or repeated member, malformed or too
// deep text, a number format nlohmann would keep differently) throws Refuse, and the
// caller reads the text with today's reader, which then accepts it the same way or
// throws today's MessageError with today's path.
namespace proto {

struct Refuse {};

template <typename T>
T ok(simdjson::simdjson_result<T>&& r) {
  T out;
  if (std::move(r).get(out)) throw Refuse{};
  return out;
}

od::json_type type_of(od::value& v) { return ok(v.type()); }

std::string str(od::value v) {
  if (type_of(v) != od::json_type::string) throw Refuse{};
  return std::string(ok(v.get_string()));
}

double num(od::value v, double min = v::detail::kNoMin, double max = v::detail::kNoMax) {
  if (type_of(v) != od::json_type::number) throw Refuse{};
  const double d = ok(v.get_double());
  if (d < min || d > max) throw Refuse{};
  return d;
}

// As detail::as_uint32: an unsigned integer, or a float with an integral value.
std::uint32_t u32(od::value v) {
  if (type_of(v) != od::json_type::number) throw Refuse{};
  if (ok(v.get_number_type()) == od::number_type::floating_point_number) {
    const double d = ok(v.get_double());
    if (d >= 0.0 && d <= 4294967295.0 && std::floor(d) == d) return static_cast<std::uint32_t>(d);
    throw Refuse{};
  }
  const std::uint64_t u = ok(v.get_uint64());  // refuses a negative integer
  if (u > std::numeric_limits<std::uint32_t>::max()) throw Refuse{};
  return static_cast<std::uint32_t>(u);
}

bool boolean(od::value v) {
  if (type_of(v) != od::json_type::boolean) throw Refuse{};
  return ok(v.get_bool());
}

template <typename E>
E enumeration(od::value v) {
  E out{};
  if (type_of(v) != od::json_type::string || !v::parse(ok(v.get_string()), out)) throw Refuse{};
  return out;
}

od::object object(od::value v) {
  if (type_of(v) != od::json_type::object) throw Refuse{};
  return ok(v.get_object());
}

template <typename Each>
void array(od::value v, Each each) {
  if (type_of(v) != od::json_type::array) throw Refuse{};
  for (auto element : ok(v.get_array())) each(ok(std::move(element)));
}

// A value as nlohmann's DOM would hold it (an integer literal without '-' is
// unsigned, with '-' signed, any other number a double).
Json build(od::value v) {
  switch (type_of(v)) {
    case od::json_type::object: {
      Json j = Json::object();
      for (auto f : ok(v.get_object())) {
        od::field field = ok(std::move(f));
        std::string key(ok(field.unescaped_key()));
        if (j.contains(key)) throw Refuse{};  // nlohmann keeps the last; not worth the doubt
        j[std::move(key)] = build(field.value());
      }
      return j;
    }
    case od::json_type::array: {
      Json j = Json::array();
      for (auto element : ok(v.get_array())) j.push_back(build(ok(std::move(element))));
      return j;
    }
    case od::json_type::string: return Json(std::string(ok(v.get_string())));
    case od::json_type::number: {
      if (ok(v.get_number_type()) == od::number_type::floating_point_number) return Json(ok(v.get_double()));
      const std::string_view token = v.raw_json_token();
      if (!token.empty() && token[0] == '-') return Json(ok(v.get_int64()));
      return Json(ok(v.get_uint64()));
    }
    case od::json_type::boolean: return Json(ok(v.get_bool()));
    case od::json_type::null:
      if (!ok(v.is_null())) throw Refuse{};
      return Json(nullptr);
  }
  throw Refuse{};
}

// The members of one object in one pass: `on(key, value)` returns false for a key
// it does not know, which goes to `extra`. Each known key is seen at most once;
// `required` (bits in the order the keys are numbered) must all be seen.
class Members {
 public:
  explicit Members(std::uint32_t required) : required_(required) {}
  void seen(int bit) {
    const std::uint32_t b = 1U << static_cast<unsigned>(bit);
    if ((seen_ & b) != 0) throw Refuse{};  // a repeated member
    seen_ |= b;
  }
  template <typename On>
  void read(od::object object, Json* extra, On on) {
    if (extra != nullptr) *extra = Json::object();  // as today's rest(), also when empty
    for (auto f : object) {
      od::field field = ok(std::move(f));
      const std::string_view key = ok(field.unescaped_key());
      od::value value = field.value();
      if (on(key, value)) continue;
      if (extra == nullptr) {
        build(value);  // read to be sure it is well-formed, then dropped as today
        continue;
      }
      std::string k(key);
      if (extra->contains(k)) throw Refuse{};
      (*extra)[std::move(k)] = build(value);
    }
    if ((seen_ & required_) != required_) throw Refuse{};
  }

 private:
  std::uint32_t required_;
  std::uint32_t seen_ = 0;
};

constexpr std::uint32_t bits(std::initializer_list<int> list) {
  std::uint32_t out = 0;
  for (int b : list) out |= 1U << static_cast<unsigned>(b);
  return out;
}

bool header_member(std::string_view key, od::value& value, v::Header& h, Members& m) {
  if (key == "headerId") {
    m.seen(0);
    h.headerId = u32(value);
  } else if (key == "timestamp") {
    m.seen(1);
    h.timestamp = str(value);
  } else if (key == "version") {
    m.seen(2);
    h.version = str(value);
    if (h.version.rfind("2.", 0) != 0) throw Refuse{};
  } else if (key == "manufacturer") {
    m.seen(3);
    h.manufacturer = str(value);
  } else if (key == "serialNumber") {
    m.seen(4);
    h.serialNumber = str(value);
  } else {
    return false;
  }
  return true;
}
constexpr std::uint32_t kHeaderBits = bits({0, 1, 2, 3, 4});

v::Action action(od::value value) {
  v::Action a;
  Members m(bits({0, 1, 3}));
  m.read(object(value), &a.extra, [&](std::string_view key, od::value& x) {
    if (key == "actionType") {
      m.seen(0);
      a.actionType = str(x);
    } else if (key == "actionId") {
      m.seen(1);
      a.actionId = str(x);
    } else if (key == "actionDescription") {
      m.seen(2);
      a.actionDescription = str(x);
    } else if (key == "blockingType") {
      m.seen(3);
      a.blockingType = enumeration<v::BlockingType>(x);
    } else if (key == "actionParameters") {
      m.seen(4);
      a.hasActionParameters = true;
      array(x, [&](od::value p) {
        v::ActionParameter param;
        Members pm(bits({0, 1}));
        pm.read(object(p), nullptr, [&](std::string_view k, od::value& y) {
          if (k == "key") {
            pm.seen(0);
            param.key = str(y);
          } else if (k == "value") {
            pm.seen(1);
            param.value = build(y);
            if (param.value.is_null()) throw Refuse{};
          } else {
            return false;
          }
          return true;
        });
        a.actionParameters.push_back(std::move(param));
      });
    } else {
      return false;
    }
    return true;
  });
  return a;
}

std::vector<v::Action> actions(od::value value) {
  std::vector<v::Action> out;
  array(value, [&](od::value a) { out.push_back(action(a)); });
  return out;
}

v::NodePosition node_position(od::value value) {
  v::NodePosition p;
  Members m(bits({0, 1, 5}));
  m.read(object(value), &p.extra, [&](std::string_view key, od::value& x) {
    if (key == "x") {
      m.seen(0);
      p.x = num(x);
    } else if (key == "y") {
      m.seen(1);
      p.y = num(x);
    } else if (key == "theta") {
      m.seen(2);
      p.theta = num(x, -v::detail::kPi, v::detail::kPi);
    } else if (key == "allowedDeviationXY") {
      m.seen(3);
      p.allowedDeviationXY = num(x, 0.0);
    } else if (key == "allowedDeviationTheta") {
      m.seen(4);
      p.allowedDeviationTheta = num(x, 0.0, 3.141592654);
    } else if (key == "mapId") {
      m.seen(5);
      p.mapId = str(x);
    } else if (key == "mapDescription") {
      m.seen(6);
      p.mapDescription = str(x);
    } else {
      return false;
    }
    return true;
  });
  return p;
}

v::Node node(od::value value) {
  v::Node n;
  Members m(bits({0, 1, 3, 5}));
  m.read(object(value), &n.extra, [&](std::string_view key, od::value& x) {
    if (key == "nodeId") {
      m.seen(0);
      n.nodeId = str(x);
    } else if (key == "sequenceId") {
      m.seen(1);
      n.sequenceId = u32(x);
    } else if (key == "nodeDescription") {
      m.seen(2);
      n.nodeDescription = str(x);
    } else if (key == "released") {
      m.seen(3);
      n.released = boolean(x);
    } else if (key == "nodePosition") {
      m.seen(4);
      n.nodePosition = node_position(x);
    } else if (key == "actions") {
      m.seen(5);
      n.actions = actions(x);
    } else {
      return false;
    }
    return true;
  });
  return n;
}

// Trajectory and corridor are rare: built as a value and read by today's functions
// (which throw MessageError; the caller treats that as a refusal too).
v::Edge edge(od::value value, const v::ValueRules& rules) {
  v::Edge e;
  Members m(bits({0, 1, 3, 4, 5, 17}));
  const v::detail::Where here = v::detail::Where::root();
  m.read(object(value), &e.extra, [&](std::string_view key, od::value& x) {
    if (key == "edgeId") {
      m.seen(0);
      e.edgeId = str(x);
    } else if (key == "sequenceId") {
      m.seen(1);
      e.sequenceId = u32(x);
    } else if (key == "edgeDescription") {
      m.seen(2);
      e.edgeDescription = str(x);
    } else if (key == "released") {
      m.seen(3);
      e.released = boolean(x);
    } else if (key == "startNodeId") {
      m.seen(4);
      e.startNodeId = str(x);
    } else if (key == "endNodeId") {
      m.seen(5);
      e.endNodeId = str(x);
    } else if (key == "maxSpeed") {
      m.seen(6);
      e.maxSpeed = num(x);
    } else if (key == "maxHeight") {
      m.seen(7);
      e.maxHeight = num(x);
    } else if (key == "minHeight") {
      m.seen(8);
      e.minHeight = num(x);
    } else if (key == "orientation") {
      m.seen(9);
      e.orientation = num(x, -v::detail::kPi, v::detail::kPi);
    } else if (key == "orientationType") {
      m.seen(10);
      e.orientationType = enumeration<v::OrientationType>(x);
    } else if (key == "direction") {
      m.seen(11);
      e.direction = str(x);
    } else if (key == "rotationAllowed") {
      m.seen(12);
      e.rotationAllowed = boolean(x);
    } else if (key == "maxRotationSpeed") {
      m.seen(13);
      e.maxRotationSpeed = num(x);
    } else if (key == "length") {
      m.seen(14);
      e.length = num(x);
    } else if (key == "trajectory") {
      m.seen(15);
      const Json t = build(x);
      if (!t.is_object()) throw Refuse{};
      e.trajectory = v::detail::read_trajectory(t, here, true, rules);
    } else if (key == "corridor") {
      m.seen(16);
      const Json c = build(x);
      if (!c.is_object()) throw Refuse{};
      e.corridor = v::detail::read_corridor(c, here);
    } else if (key == "actions") {
      m.seen(17);
      e.actions = actions(x);
    } else {
      return false;
    }
    return true;
  });
  return e;
}

// One scan, as today's too_deep_at: false when the text nests deeper than today
// allows, or has anything but white space after its first value (On-Demand 3.0
// does not tell).
bool one_shallow_value(std::string_view text) {
  std::size_t depth = 0;
  bool in_string = false;
  bool closed = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (closed) {
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
    } else if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > v::detail::kMaxDepth) return false;
    } else if (c == ']' || c == '}') {
      if (depth == 0) return false;
      closed = --depth == 0;
    }
  }
  return true;
}

// The document: one object, not too deep, nothing after it.
template <typename Read>
auto document(od::parser& parser, std::string_view text, Read read) {
  if (!one_shallow_value(text)) throw Refuse{};
  const simdjson::padded_string padded(text);
  od::document doc = ok(parser.iterate(padded));
  od::object root = ok(doc.get_object());
  return read(root);
}

v::Order order_fast(od::parser& parser, std::string_view text, v::ProtocolVersion version) {
  const v::ValueRules rules = v::value_rules(version);
  v::Order o = document(parser, text, [&](od::object root) {
    v::Order out;
    Members m(kHeaderBits | bits({5, 6, 8, 9}));
    m.read(root, &out.extra, [&](std::string_view key, od::value& x) {
      if (header_member(key, x, out.header, m)) return true;
      if (key == "orderId") {
        m.seen(5);
        out.orderId = str(x);
      } else if (key == "orderUpdateId") {
        m.seen(6);
        out.orderUpdateId = u32(x);
      } else if (key == "zoneSetId") {
        m.seen(7);
        out.zoneSetId = str(x);
      } else if (key == "nodes") {
        m.seen(8);
        array(x, [&](od::value n) { out.nodes.push_back(node(n)); });
      } else if (key == "edges") {
        m.seen(9);
        array(x, [&](od::value e) { out.edges.push_back(edge(e, rules)); });
      } else {
        return false;
      }
      return true;
    });
    return out;
  });
  v::check_order_rules(o);  // on the records, as today
  return o;
}

v::InstantActions instant_actions_fast(od::parser& parser, std::string_view text) {
  return document(parser, text, [&](od::object root) {
    v::InstantActions out;
    Members m(kHeaderBits | bits({5}));
    m.read(root, &out.extra, [&](std::string_view key, od::value& x) {
      if (header_member(key, x, out.header, m)) return true;
      if (key != "actions") return false;
      m.seen(5);
      out.actions = actions(x);
      return true;
    });
    return out;
  });
}

// The reader an adoption would offer: the fast path, else today's reader.
v::Order read_order(od::parser& parser, std::string_view text,
                    v::ProtocolVersion version = v::ProtocolVersion::V2_0) {
  try {
    return order_fast(parser, text, version);
  } catch (const Refuse&) {
  } catch (const v::MessageError&) {
  }
  return v::read_order(text, version);
}

v::InstantActions read_instant_actions(od::parser& parser, std::string_view text) {
  try {
    return instant_actions_fast(parser, text);
  } catch (const Refuse&) {
  } catch (const v::MessageError&) {
  }
  return v::read_instant_actions(text);
}

// True when the fast path refuses the text (it must, for all text today refuses).
bool refuses(od::parser& parser, const Sample& s, const std::string& text) {
  try {
    if (s.order) {
      order_fast(parser, text, v::ProtocolVersion::V2_0);
    } else {
      instant_actions_fast(parser, text);
    }
  } catch (const Refuse&) {
    return true;
  } catch (const v::MessageError&) {
    return true;
  }
  return false;
}

}  // namespace proto

// Broken variants of a sample (each one today's reader rejects): a member's value
// replaced, a member removed or repeated, a syntax error, trailing text.
std::vector<std::string> broken_variants(const std::string& text) {
  std::vector<std::string> out;
  const auto replace = [&](const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    if (at != std::string::npos) out.push_back(std::string(text).replace(at, from.size(), to));
  };
  replace("\"headerId\":", "\"headerId\": -1, \"x\":");
  replace("\"headerId\":", "\"headerId\": 1, \"headerId\":");
  replace("\"version\": \"2.0.0\"", "\"version\": \"3.0.0\"");
  replace("\"version\": \"2.0.0\"", "\"version\": 2");
  replace("\"manufacturer\"", "\"manufacturer_\"");
  replace("\"sequenceId\": 2", "\"sequenceId\": 2.5");
  replace("\"released\": true", "\"released\": 1");
  replace("\"blockingType\": \"", "\"blockingType\": \"X");
  replace("\"x\":", "\"x\": \"1\", \"_\":");
  replace("\"theta\":", "\"theta\": 4, \"_\":");
  replace("\"mapId\"", "\"mapId_\"");
  replace("\"actions\": [", "\"actions\": [5, ");
  replace("\"key\":", "\"key\": null, \"_\":");
  replace("\"value\":", "\"value\": null, \"_\":");
  replace("\"edges\": [", "\"edges\": [{}, ");
  replace("\"nodes\": [", "\"nodes\": [], \"_\": [");
  replace(":", "::");
  replace("\"", "\"\\x");
  out.push_back(text + " {}");
  out.push_back(text.substr(0, text.size() / 2));
  out.push_back(std::string(70, '[') + text + std::string(70, ']'));
  return out;
}

// Today's records for every sample, and every broken variant refused both ways;
// `refused` counts the variants today's reader rejects.
bool prototype_agrees(benchmark::State& state, const Sample& s, const std::string& text,
                      std::size_t& refused) {
  od::parser parser;
  const std::string fast = s.order ? v::write(proto::read_order(parser, text))
                                   : v::write(proto::read_instant_actions(parser, text));
  if (fast != today(s, text)) {
    state.SkipWithError("the prototype reads a sample differently from today's reader");
    return false;
  }
  if (proto::refuses(parser, s, text)) {
    state.SkipWithError("the prototype's fast path refuses a sample");
    return false;
  }
  for (const std::string& bad : broken_variants(text)) {
    bool rejected = false;
    try {
      today(s, bad);
    } catch (const v::MessageError&) {
      rejected = true;
    }
    refused += rejected ? 1 : 0;
    if (rejected && !proto::refuses(parser, s, bad)) {
      state.SkipWithError(("the prototype accepts a message today's reader rejects: " + bad).c_str());
      return false;
    }
  }
  return true;
}

void BM_Reader_Read_OnDemand(benchmark::State& state) {
  const Sample& s = kSamples[state.range(0)];
  const std::string text = text_of(s);
  std::size_t refused = 0;
  if (!prototype_agrees(state, s, text, refused)) return;
  od::parser parser;
  for (auto _ : state) {
    if (s.order) {
      v::Order o = proto::read_order(parser, text);
      benchmark::DoNotOptimize(o);
    } else {
      v::InstantActions m = proto::read_instant_actions(parser, text);
      benchmark::DoNotOptimize(m);
    }
  }
  label(state, s, text);
  state.counters["broken_refused"] = static_cast<double>(refused);
}

// A rejected message costs the fast path's attempt plus today's reader.
void BM_Reader_Reject_OnDemandThenToday(benchmark::State& state) {
  const Sample& s = kSamples[state.range(0)];
  std::string text = text_of(s);
  text.replace(text.find("\"headerId\":"), 11, "\"headerId\": -1, \"x\":");
  od::parser parser;
  for (auto _ : state) {
    try {
      if (s.order) {
        benchmark::DoNotOptimize(proto::read_order(parser, text));
      } else {
        benchmark::DoNotOptimize(proto::read_instant_actions(parser, text));
      }
    } catch (const v::MessageError& e) {
      benchmark::DoNotOptimize(e);
    }
  }
  label(state, s, text);
}

void BM_Reader_Reject_Today(benchmark::State& state) {
  const Sample& s = kSamples[state.range(0)];
  std::string text = text_of(s);
  text.replace(text.find("\"headerId\":"), 11, "\"headerId\": -1, \"x\":");
  for (auto _ : state) {
    try {
      today(s, text);
    } catch (const v::MessageError& e) {
      benchmark::DoNotOptimize(e);
    }
  }
  label(state, s, text);
}

// Cold: before each read, 32 MiB are written outside the timed part, which pushes
// the reader's data and most of its code out of the caches (as after an idle
// second on a vehicle's MQTT thread).
void evict_caches() {
  static std::vector<unsigned char> junk(32U * 1024 * 1024);
  for (std::size_t i = 0; i < junk.size(); i += 64) junk[i] = static_cast<unsigned char>(junk[i] + 1);
  benchmark::ClobberMemory();
}

template <typename Read>
void read_cold(benchmark::State& state, Read read) {
  const Sample& s = kSamples[state.range(0)];
  const std::string text = text_of(s);
  for (auto _ : state) {
    state.PauseTiming();
    evict_caches();
    state.ResumeTiming();
    read(s, text);
  }
  label(state, s, text);
}

void BM_Reader_ReadCold_OnDemand(benchmark::State& state) {
  od::parser parser;
  read_cold(state, [&](const Sample& s, const std::string& text) {
    if (s.order) {
      benchmark::DoNotOptimize(proto::read_order(parser, text));
    } else {
      benchmark::DoNotOptimize(proto::read_instant_actions(parser, text));
    }
  });
}

void BM_Reader_ReadCold_Today(benchmark::State& state) {
  read_cold(state, [](const Sample& s, const std::string& text) {
    if (s.order) {
      benchmark::DoNotOptimize(v::read_order(text));
    } else {
      benchmark::DoNotOptimize(v::read_instant_actions(text));
    }
  });
}

#endif  // MISSION_ADAPTERS_BENCH_SIMDJSON

void samples(benchmark::internal::Benchmark* b) {
  for (std::size_t i = 0; i < std::size(kSamples); ++i) b->Arg(static_cast<std::int64_t>(i));
}

}  // namespace

BENCHMARK(BM_Reader_Parse_NlohmannDom)->Apply(samples);
BENCHMARK(BM_Reader_Parse_NlohmannSax)->Apply(samples);
BENCHMARK(BM_Reader_Read_Today)->Apply(samples);
#ifdef MISSION_ADAPTERS_BENCH_SIMDJSON
BENCHMARK(BM_Reader_Parse_SimdjsonDom)->Apply(samples);
BENCHMARK(BM_Reader_Parse_SimdjsonOnDemand)->Apply(samples);
BENCHMARK(BM_Reader_Read_OnDemand)->Apply(samples);
BENCHMARK(BM_Reader_Reject_OnDemandThenToday)->Apply(samples);
BENCHMARK(BM_Reader_Reject_Today)->Apply(samples);
BENCHMARK(BM_Reader_ReadCold_Today)->Arg(0)->Arg(3)->Iterations(200);
BENCHMARK(BM_Reader_ReadCold_OnDemand)->Arg(0)->Arg(3)->Iterations(200);
#endif
