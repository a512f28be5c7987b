#pragma once
// Where the preset bank server keeps its files: the URL layout that
// BankClient requests, apart from the transport that fetches any URL.
// Nothing here logs or fails: a host URL that cannot be read gives a URL
// that the transfer then refuses with libcurl's reason.

#include <string>

// URL of a bank file: "/qev/preset-bank/" + the percent-encoded name joined
// to the path of the host URL; its query, user and port stay where they
// are. A URL without a scheme is http. A host URL that libcurl cannot read
// (or without libcurl) gives the plain concatenation, which a transfer then
// refuses with libcurl's reason.
//   ("bank.example", "My Preset.qevspk") => "http://bank.example/qev/preset-bank/My%20Preset.qevspk"
//   ("https://h/base/?token=abc", "A.qevspk") => "https://h/base/qev/preset-bank/A.qevspk?token=abc"
std::string bank_file_url(const std::string& host_url, const std::string& file_name);
