// Synthetic preset bank for the benchmarks.
//
//   qev_bank_generator --presets N --channels K --size S --out DIR [--seed X]
//                      [--pass-phrase P]
//
// writes
//   DIR/config/config.json                 the built-in configuration, as the
//                                          tool itself writes it
//   DIR/presets/NNNNN/Bench NNNNN.json     metadata of preset NNNNN
//   DIR/presets/NNNNN/Bench NNNNN ChK.rqspkr
//                                          K stored channel files, each the
//                                          encrypted form of S bytes of
//                                          JSON-like plaintext
//   DIR/sample-plain.json                  plaintext of the first channel file
//                                          of the first preset, to check the
//                                          stored form against openssl
//
// Brands, families, models and devices are taken from the built-in
// configuration, so every preset passes validation; families rotate so that
// the converted bank spreads over several device folders. The same seed
// gives the same bank, byte for byte.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <flatbuffers/idl.h>

#include "bench/stored_form.h"
#include "qev-config_generated.h"
#include "schemas/embedded.h"

namespace fs = std::filesystem;

namespace {

struct GeneratorOptions {
  std::size_t presets = 100;
  std::size_t channels = 4;
  std::size_t size = 4096;
  std::uint64_t seed = 1;
  std::string pass_phrase = QEV_DEFAULT_PASSPHRASE;
  fs::path out;
};

void usage() {
  std::cerr << "usage: qev_bank_generator --presets N --channels K --size S --out DIR [--seed X] "
               "[--pass-phrase P]\n";
}

bool parse(int argc, char** argv, GeneratorOptions& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) {
      return false;
    }
    const std::string value = argv[++i];
    if (flag == "--presets") {
      options.presets = std::stoul(value);
    } else if (flag == "--channels") {
      options.channels = std::stoul(value);
    } else if (flag == "--size") {
      options.size = std::stoul(value);
    } else if (flag == "--seed") {
      options.seed = std::stoull(value);
    } else if (flag == "--pass-phrase") {
      options.pass_phrase = value;
    } else if (flag == "--out") {
      options.out = value;
    } else {
      return false;
    }
  }
  return !options.out.empty() && options.channels > 0;
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  file.close();
  if (!file) {
    throw std::runtime_error("cannot write " + path.string());
  }
}

std::string json_string(const std::string& text) {
  std::ostringstream out;
  out << std::quoted(text);
  return out.str();
}

std::string pick(const flatbuffers::Vector<flatbuffers::Offset<flatbuffers::String>>* list, std::size_t index) {
  if (list == nullptr || list->size() == 0) {
    throw std::runtime_error("the built-in configuration has an empty vocabulary list");
  }
  return list->Get(static_cast<flatbuffers::uoffset_t>(index % list->size()))->str();
}

// The built-in configuration as strict JSON with default scalars, which is
// the text the tool writes when it regenerates config.json.
std::string builtin_config_json() {
  flatbuffers::Parser parser;
  parser.opts.strict_json = true;
  parser.opts.output_default_scalars_in_json = true;
  if (!parser.Deserialize(qev_config_bfbs, qev_config_bfbs_size)) {
    throw std::runtime_error("cannot load the built-in configuration schema");
  }
  std::string text;
  if (const char* error = flatbuffers::GenText(parser, builtin_config_bin, &text)) {
    throw std::runtime_error(std::string("cannot print the built-in configuration: ") + error);
  }
  return text;
}

std::string preset_number(std::size_t index) {
  std::ostringstream out;
  out << std::setw(5) << std::setfill('0') << index;
  return out.str();
}

void generate(const GeneratorOptions& options) {
  const auto* config = tolvek::qev::GetConfig(builtin_config_bin);
  fs::create_directories(options.out / "config");
  fs::create_directories(options.out / "presets");
  write_file(options.out / "config" / "config.json", builtin_config_json());

  const std::string brand = pick(config->speaker_brands(), 0);
  for (std::size_t p = 0; p < options.presets; ++p) {
    const std::string number = preset_number(p + 1);
    const std::string name = "Bench " + number;
    const fs::path folder = options.out / "presets" / number;
    fs::create_directories(folder);

    std::vector<std::string> file_names;
    for (std::size_t k = 0; k < options.channels; ++k) {
      const std::uint64_t file_seed = options.seed * 1000003ull + p * 64 + k;
      const std::string plaintext = bench::make_preset_plaintext(options.size, file_seed);
      const std::string stored =
          bench::encrypt_stored_form(plaintext, options.pass_phrase, bench::make_salt(file_seed));
      file_names.push_back(name + " Ch" + std::to_string(k + 1) + ".rqspkr");
      write_file(folder / file_names.back(), stored);
      if (p == 0 && k == 0) {
        write_file(options.out / "sample-plain.json", plaintext);
      }
    }

    std::string metadata = "{\n  \"preset_name\": " + json_string(name) + ",\n";
    metadata += "  \"description\": " + json_string("Synthetic benchmark preset " + number) + ",\n";
    metadata += "  \"speaker_brand\": " + json_string(brand) + ",\n";
    metadata += "  \"speaker_family\": " + json_string(pick(config->speaker_families(), p)) + ",\n";
    metadata += "  \"speaker_model\": " + json_string(pick(config->speaker_models(), p)) + ",\n";
    metadata += "  \"num_channels\": " + std::to_string(options.channels) + ",\n";
    metadata += std::string("  \"steering\": ") + (options.channels > 1 ? "true" : "false") + ",\n";
    metadata += "  \"compatible_devices\": [" + json_string(pick(config->known_devices(), p)) + ", " +
                json_string(pick(config->known_devices(), p + 1)) + "],\n";
    metadata += "  \"file_names\": [";
    for (std::size_t k = 0; k < file_names.size(); ++k) {
      metadata += (k == 0 ? "" : ", ") + json_string(file_names[k]);
    }
    metadata += "]\n}\n";
    write_file(folder / (name + ".json"), metadata);
  }
}

}  // namespace

int main(int argc, char** argv) {
  GeneratorOptions options;
  try {
    if (!parse(argc, argv, options)) {
      usage();
      return 2;
    }
    generate(options);
  } catch (const std::exception& error) {
    std::cerr << "qev_bank_generator: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
