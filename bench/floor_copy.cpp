// The floor of a run: the least work that reads the same input files and
// writes files of the same count and sizes, with plain POSIX reads and
// writes and nothing else (no parsing, no checks, no temporary files).
//
//   qev_floor_copy --read READ_LIST --write WRITE_LIST --out DIR
//
// READ_LIST holds one path per line; each file is read whole. WRITE_LIST
// holds "<size>\t<relative path>" lines; each file is created under DIR with
// exactly <size> bytes taken from the input last read (repeated when the
// output is larger). Reads and writes are interleaved in proportion, so at
// most one input is held in memory, as a streaming copy would.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct OutputFile {
  std::size_t size = 0;
  std::string path;
};

[[noreturn]] void fail(const std::string& what, const std::string& path) {
  throw std::runtime_error(what + " " + path + ": " + std::strerror(errno));
}

std::vector<std::string> read_lines(const std::string& path) {
  std::ifstream file(path);
  if (!file) {
    fail("cannot open", path);
  }
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) {
    if (!line.empty()) {
      lines.push_back(line);
    }
  }
  return lines;
}

void read_whole(const std::string& path, std::vector<char>& buffer) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) {
    fail("cannot open", path);
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    fail("cannot stat", path);
  }
  buffer.resize(static_cast<std::size_t>(info.st_size));
  std::size_t done = 0;
  while (done < buffer.size()) {
    const ssize_t count = ::read(fd, buffer.data() + done, buffer.size() - done);
    if (count <= 0) {
      fail("cannot read", path);
    }
    done += static_cast<std::size_t>(count);
  }
  ::close(fd);
}

void write_sized(const std::string& path, std::size_t size, const std::vector<char>& source) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) {
    fail("cannot create", path);
  }
  std::size_t done = 0;
  while (done < size) {
    std::size_t chunk = size - done;
    const char* from = source.data();
    if (!source.empty()) {
      chunk = std::min(chunk, source.size());
    } else {
      static const char kZeros[4096] = {};
      from = kZeros;
      chunk = std::min(chunk, sizeof kZeros);
    }
    const ssize_t count = ::write(fd, from, chunk);
    if (count <= 0) {
      fail("cannot write", path);
    }
    done += static_cast<std::size_t>(count);
  }
  if (::close(fd) != 0) {
    fail("cannot close", path);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string read_list;
  std::string write_list;
  fs::path out;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--read") {
      read_list = argv[i + 1];
    } else if (flag == "--write") {
      write_list = argv[i + 1];
    } else if (flag == "--out") {
      out = argv[i + 1];
    }
  }
  if (read_list.empty() || write_list.empty() || out.empty()) {
    std::cerr << "usage: qev_floor_copy --read READ_LIST --write WRITE_LIST --out DIR\n";
    return 2;
  }
  try {
    const std::vector<std::string> inputs = read_lines(read_list);
    std::vector<OutputFile> outputs;
    for (const std::string& line : read_lines(write_list)) {
      const std::size_t tab = line.find('\t');
      if (tab == std::string::npos) {
        throw std::runtime_error("bad line in " + write_list + ": " + line);
      }
      outputs.push_back({std::stoul(line.substr(0, tab)), (out / line.substr(tab + 1)).string()});
    }

    std::set<fs::path> folders;
    std::vector<char> buffer;
    std::size_t next_input = 0;
    const std::size_t total_outputs = outputs.size();
    for (std::size_t j = 0; j < total_outputs; ++j) {
      // Read every input up to the one this output is paired with.
      const std::size_t wanted = total_outputs == 0 ? 0 : (j + 1) * inputs.size() / total_outputs;
      while (next_input < wanted) {
        read_whole(inputs[next_input++], buffer);
      }
      const fs::path folder = fs::path(outputs[j].path).parent_path();
      if (folders.insert(folder).second) {
        fs::create_directories(folder);
      }
      write_sized(outputs[j].path, outputs[j].size, buffer);
    }
    while (next_input < inputs.size()) {
      read_whole(inputs[next_input++], buffer);
    }
  } catch (const std::exception& error) {
    std::cerr << "qev_floor_copy: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
