/*
 * Turns the close error recorded by ngtcp2 into text for people. `describe_close_error` picks the
 * wording by the kind of close, then by its code, and adds the remote's reason phrase where the
 * kind carries one. An empty result stands for a transport or application close with code 0, so
 * callers can tell an ordinary end from a failure.
 */
#include "libp2p/quic/quic_close_reason.hpp"

#include <gnutls/gnutls.h>

#include <cstdio>

namespace p2p {

namespace {

// Returns null for a code without a name here, and the caller then prints it in hex.
const char* transport_error_name(std::uint64_t code) {
  switch (code) {
    case 0x1: return "INTERNAL_ERROR";
    case 0x2: return "CONNECTION_REFUSED";
    case 0x3: return "FLOW_CONTROL_ERROR";
    case 0x4: return "STREAM_LIMIT_ERROR";
    case 0x5: return "STREAM_STATE_ERROR";
    case 0x6: return "FINAL_SIZE_ERROR";
    case 0x7: return "FRAME_ENCODING_ERROR";
    case 0x8: return "TRANSPORT_PARAMETER_ERROR";
    case 0x9: return "CONNECTION_ID_LIMIT_ERROR";
    case 0xa: return "PROTOCOL_VIOLATION";
    case 0xb: return "INVALID_TOKEN";
    case 0xc: return "APPLICATION_ERROR";
    case 0xd: return "CRYPTO_BUFFER_EXCEEDED";
    case 0xe: return "KEY_UPDATE_ERROR";
    case 0xf: return "AEAD_LIMIT_REACHED";
    case 0x10: return "NO_VIABLE_PATH";
    default: return nullptr;
  }
}

std::string hex(std::uint64_t v) {
  // The longest result is "0x", 16 digits and the terminator, 19 bytes in all.
  char buf[24];
  std::snprintf(buf, sizeof(buf), "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

// The remote chooses the reason phrase: keep printable ASCII, bounded.
std::string reason_text(const ngtcp2_connection_close_error& e) {
  std::string out;
  // The phrase is bounded by its length field, not by a terminator. The result brings its own
  // leading space and quotes, so it can be appended directly: the bytes of "bye" and a newline
  // become "bye?" in quotes, and an empty phrase adds nothing.
  for (std::size_t i = 0; i < e.reasonlen && out.size() < 200; ++i) {
    unsigned char c = e.reason[i];
    out.push_back(c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?');
  }
  return out.empty() ? out : " \"" + out + "\"";
}

}  // namespace

std::string tls_alert_text(std::uint8_t alert) {
  const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
  // GnuTLS returns null for an alert it does not know; then only the number is shown.
  return "TLS alert " + std::to_string(alert) + (name ? std::string(" (") + name + ")" : std::string());
}

std::string describe_close_error(const ngtcp2_connection_close_error& e) {
  switch (e.type) {
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT: {
      if (e.error_code == 0) return "";
      // QUIC carries a TLS alert as 0x100 plus its number, so 0x128 is alert 40. The range keeps
      // the narrowing to one byte lossless.
      if (e.error_code >= 0x100 && e.error_code <= 0x1ff)
        return tls_alert_text(static_cast<std::uint8_t>(e.error_code - 0x100)) + reason_text(e);
      const char* name = transport_error_name(e.error_code);
      // The temporary from `hex` lives to the end of the full expression, by which time its
      // characters have been copied. An unnamed code 0x20 reads "transport error 0x20".
      return std::string("transport error ") + (name ? name : hex(e.error_code).c_str()) + reason_text(e);
    }
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION:
      if (e.error_code == 0) return "";
      return "application error " + std::to_string(e.error_code) + reason_text(e);
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_VERSION_NEGOTIATION:
      return "QUIC version negotiation failed";
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE:
      return "idle timeout";
  }
  return "unknown close error " + hex(e.error_code);
}

}  // namespace p2p
