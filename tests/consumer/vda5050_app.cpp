// Consumer of mission_adapters::vda5050: an order read and written again through
// the installed codec.
#include <iostream>

#include "mission_adapters/vda5050/codec.hpp"
#include "mission_adapters/vda5050/vehicle.hpp"

// Parses a fixed order, writes it back to text, parses that text again and exits 0 only if the
// second result keeps the order id and its single node.
int main() {
  const char* text =
      R"({"headerId":1,"timestamp":"2026-01-01T00:00:00.00Z","version":"2.0.0","manufacturer":"m",)"
      R"("serialNumber":"s","orderId":"o","orderUpdateId":0,)"
      R"("nodes":[{"nodeId":"A","sequenceId":0,"released":true,"actions":[]}],"edges":[]})";
  const auto order = mission_adapters::vda5050::read_order(text);
  const auto again = mission_adapters::vda5050::read_order(mission_adapters::vda5050::write(order));
  std::cout << "consumer: mission_adapters::vda5050 read order " << again.orderId << " with "
            << again.nodes.size() << " node\n";
  // An id or node lost in either read or in write shows here.
  return again.orderId == "o" && again.nodes.size() == 1 ? 0 : 1;
}
