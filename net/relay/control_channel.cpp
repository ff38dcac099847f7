/*
 * Reports whether relayed links can open and assembles the ticket they present.
 */
#include "net/relay/control_channel.h"

#include <algorithm>

namespace trellisnet {

bool ServerControlChannel::relayReady() const {
  return connection_.isSocketOpen() && connection_.ticketHeld();
}

RelayTicket ServerControlChannel::relayTicket() const {
  RelayTicket ticket;
  const auto& part1 = connection_.ticketPart1();
  const auto& part2 = connection_.ticketPart2();
  std::copy(part1.begin(), part1.end(), ticket.begin());
  // Part 2 starts at byte 16, so both parts fill all 32.
  std::copy(part2.begin(), part2.end(), ticket.begin() + part1.size());
  return ticket;
}

}  // namespace trellisnet
