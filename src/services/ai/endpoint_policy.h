// Where requests may go: the official endpoint, which hosts may be reached
// over plain http, and how a request's address is made from the base URL.
//
// https:// is accepted anywhere. Plain http:// only where the key cannot
// cross the internet in the clear: a model server on this computer
// (loopback) or on the local network, which usually speaks only http. A
// host is judged by its literal form alone, as libcurl reads it, without a
// DNS lookup.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::ai {

// libcurl's process-wide set-up, done once; every part that calls libcurl
// calls this first.
void ensure_curl_initialized();

// The official endpoint's base URL, a process-wide setting (the tests point it
// at a loopback server). Default: "https://generativelanguage.googleapis.com/v1beta/openai",
// where Google serves the OpenAI-compatible models list and chat completions.
void set_official_base_url(std::string url);
std::string official_base_url();

// The fixed bearer credential sent to the official endpoint; not a key.
inline constexpr std::string_view kOfficialBearerPlaceholder = "varnel-key-in-query";

// The custom endpoint as the client keeps it: trimmed; absent when none or
// an empty text was given (whitespace alone becomes the empty text, which
// selects the official endpoint too).
std::optional<std::string> trimmed_endpoint(const std::optional<std::string>& endpoint);

// The base URL requests go to: the custom endpoint when one is named (after
// trimming), else the official one.
std::string base_url_for(const std::optional<std::string>& endpoint);

// Where a host of an address lies, judged by its literal form alone (no DNS
// lookup): loopback (127/8, ::1, "localhost"); the local network (10/8,
// 172.16/12, 192.168/16, 169.254/16, 100.64/10, fc00::/7, fe80::/10, names
// ending in .local, .lan or .home.arpa, names without a dot); else public.
// IPv6 literals come in brackets, as in a URL.
enum class HostReach { kLoopback, kLocalNetwork, kPublic };
HostReach classify_host(std::string_view host);

// True when url is a well-formed address of a model server on this computer
// or the local network (Ollama, llama.cpp and the like take no API key).
bool is_local_endpoint(std::string_view url);

// The host of a plain-http address on the local network (not loopback): the
// key travels there unencrypted. Nothing for any other address.
std::optional<std::string> plain_lan_host(std::string_view url);

// An address that may not be used; the message names it, keys redacted.
class EndpointError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// base_url/path with exactly one "/" between the base path and path, plus
// the query parameter `key` when key_query is set. Throws EndpointError for
// an address that is malformed or not allowed (plain http to a public host,
// another scheme); secrets are redacted from the message.
std::string request_url(std::string_view base_url, std::string_view path,
                        const std::optional<std::string>& key_query,
                        const std::vector<std::string>& secrets);

// Why requests to base_url cannot be sent at all, without sending anything
// (secrets redacted); nothing when they can.
std::optional<std::string> endpoint_problem(std::string_view base_url, const std::vector<std::string>& secrets);

}  // namespace varnel::ai
