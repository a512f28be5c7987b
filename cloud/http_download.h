#pragma once
// HTTP(S) GET of one file of the preset bank into one local file.
//
// A download counts only when the server answered with status 200; after a
// transfer error or any other status the destination file is deleted, so no
// partial or error body stays behind. Redirects are not followed and TLS
// peers are verified (libcurl's defaults). A server that accepts no
// connection or stalls mid-transfer is abandoned after the limits below.
// Nothing here logs, apart from a libcurl that cannot be loaded (see
// curl_library.h); callers report failures.

#include <string>
#include <string_view>

// Seconds to wait for a connection to the server.
inline constexpr long kConnectTimeoutSeconds = 30;
// A transfer slower than kLowSpeedLimitBytes per second for this many
// seconds in a row is aborted.
inline constexpr long kStallTimeoutSeconds = 60;
inline constexpr long kLowSpeedLimitBytes = 1;

// Test hook: overrides kStallTimeoutSeconds for this process (0 restores it).
void set_stall_timeout_for_testing(long seconds);

// URL of a bank file: host URL + "/qev/preset-bank/" + percent-encoded name.
//   ("bank.example", "My Preset.qevspk") => "bank.example/qev/preset-bank/My%20Preset.qevspk"
std::string bank_file_url(const std::string& host_url, const std::string& file_name);

// The status code carried by one response header line, or `current` when the
// line is no status line. A line counts when it is at least 4 bytes long,
// contains "HTTP" and a blank; the number after the first blank is read.
//   "HTTP/1.1 404 Not Found\r\n" => 404
//   "HTTP/2 200\r\n"             => 200
//   "Content-Type: text/html"    => current
int status_from_header_line(std::string_view line, int current);

// Fetches `url` into `destination`. Credentials are sent only when both the
// user name and the password are non-empty. Returns true when the file now
// holds the body of a 200 response.
bool download_file(const std::string& url, const std::string& destination, const std::string& user_name,
                   const std::string& password);
