#include "libp2p/net/multistream.hpp"

#include <algorithm>

#include "libp2p/core/varint.hpp"
#include "libp2p/net/stream_io.hpp"

namespace p2p::multistream {
namespace {

constexpr std::string_view kNa = "na";
constexpr std::string_view kLs = "ls";

// Reads one message and strips its '\n'.
Task<Result<std::string>> read_message(Stream& stream) {
  // The limit covers the '\n' too, so the longest text that passes is 1023 bytes.
  auto msg = co_await read_length_prefixed(stream, kMaxMessageSize);
  if (!msg) co_return Error{"multistream: " + msg.error_message()};
  // A clean end is an error here, because a message is still due at each point where this is
  // called.
  if (!msg->has_value()) co_return Error{"multistream: stream ended during negotiation"};
  const Bytes& b = **msg;
  if (b.empty() || b.back() != '\n') co_return Error{"multistream: message without trailing newline"};
  co_return std::string(b.begin(), b.end() - 1);
}

}  // namespace

Bytes encode_message(std::string_view text) {
  Bytes out;
  // The length counts the '\n': "na" goes out as the byte 3 followed by 'n', 'a', '\n'.
  varint::append_length(out, text.size() + 1);
  out.insert(out.end(), text.begin(), text.end());
  out.push_back('\n');
  return out;
}

Task<Result<std::string>> select_outbound(Stream& stream, const std::vector<std::string>& protocols) {
  if (protocols.empty()) co_return Error{"multistream: no protocol to propose"};
  Bytes first = encode_message(kProtocolId);
  Bytes proposal = encode_message(protocols.front());
  first.insert(first.end(), proposal.begin(), proposal.end());
  if (auto w = co_await stream.write(first); !w) co_return w.error();

  auto header = co_await read_message(stream);
  if (!header) co_return header.error();
  if (*header != kProtocolId) co_return Error{"multistream: unexpected header '" + *header + "'"};

  for (std::size_t i = 0; i < protocols.size(); ++i) {
    // Proposal 0 already went out with the header. For {"/a", "/b"} and a remote that knows only
    // "/b", the loop reads "na", writes "/b" and reads "/b" back.
    if (i > 0) {
      if (auto w = co_await stream.write(encode_message(protocols[i])); !w) co_return w.error();
    }
    auto answer = co_await read_message(stream);
    if (!answer) co_return answer.error();
    if (*answer == protocols[i]) {
      stream.set_protocol(protocols[i]);
      co_return protocols[i];
    }
    // Only "na" moves on to the next proposal; another text means the two sides are out of step.
    if (*answer != kNa) co_return Error{"multistream: unexpected answer '" + *answer + "'"};
  }
  co_return Error{"multistream: protocol not supported by the remote"};
}

Task<Result<std::string>> select_inbound(Stream& stream, const std::vector<std::string>& supported) {
  return select_inbound(stream, [&supported](const std::string& protocol) {
    return std::find(supported.begin(), supported.end(), protocol) != supported.end();
  });
}

Task<Result<std::string>> select_inbound(Stream& stream, std::function<bool(const std::string&)> supported) {
  auto header = co_await read_message(stream);
  if (!header) co_return header.error();
  if (*header != kProtocolId) co_return Error{"multistream: unexpected header '" + *header + "'"};
  if (auto w = co_await stream.write(encode_message(kProtocolId)); !w) co_return w.error();

  for (int attempt = 0; attempt < kMaxProposals; ++attempt) {
    auto proposal = co_await read_message(stream);
    if (!proposal) co_return proposal.error();
    if (*proposal != kLs && *proposal != kProtocolId && supported(*proposal)) {
      if (auto w = co_await stream.write(encode_message(*proposal)); !w) co_return w.error();
      stream.set_protocol(*proposal);
      co_return *proposal;
    }
    // "ls" is optional in the protocol; answering it with "na" is allowed.
    if (auto w = co_await stream.write(encode_message(kNa)); !w) co_return w.error();
  }
  co_return Error{"multistream: too many unsupported proposals"};
}

}  // namespace p2p::multistream
