#pragma once
// What a request-response codec provides: the protocol names it speaks and
// how one request and one response are read from and written to a stream.
// The remote controls every length it sends, so each read takes the largest
// message the caller accepts; writes take it too, so that we never send what
// the remote would refuse.

#include <concepts>
#include <cstddef>
#include <string>
#include <vector>

#include "libp2p/core/async.hpp"
#include "libp2p/core/result.hpp"
#include "libp2p/net/stream.hpp"

namespace p2p::request_response {

template <class C>
concept Codec = requires(C& codec, const std::string& protocol, Stream& stream, std::size_t max_bytes,
                         const typename C::Request& request, const typename C::Response& response) {
  typename C::Request;
  typename C::Response;
  // In order of preference; the first that the remote accepts is used.
  { codec.protocols() } -> std::convertible_to<std::vector<std::string>>;
  { codec.read_request(protocol, stream, max_bytes) } -> std::same_as<Task<Result<typename C::Request>>>;
  { codec.read_response(protocol, stream, max_bytes) } -> std::same_as<Task<Result<typename C::Response>>>;
  { codec.write_request(protocol, stream, request, max_bytes) } -> std::same_as<Task<Result<void>>>;
  { codec.write_response(protocol, stream, response, max_bytes) } -> std::same_as<Task<Result<void>>>;
};

}  // namespace p2p::request_response
