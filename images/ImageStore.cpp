/*
 * Builds a table of the images linked into the program by expanding ImageList.inc twice: first to
 * declare each image's begin and size symbols, then to fill kEntries. Find, List and HoldsStandIns
 * all scan that table in its listed order. List builds its vector once, on the first call, and
 * every later call returns a view of that same vector.
 */
#include "nimbrel_images/ImageStore.h"

#include <cstddef>
#include <vector>

// Each image is assembled into its own object (see EmbedImage.s.in), which
// defines <symbol>_begin and <symbol>_size.
#define NIMBREL_IMAGE(symbol, name, standIn)              \
  extern "C" const std::uint8_t symbol##_begin[];         \
  extern "C" const std::uint64_t symbol##_size;
#include "ImageList.inc"
#undef NIMBREL_IMAGE

namespace nimbrel::images {

namespace {

struct Entry {
  std::string_view name;
  const std::uint8_t* begin;
  const std::uint64_t* size;
  bool standIn;
};

#define NIMBREL_IMAGE(symbol, name, standIn) Entry{name, symbol##_begin, &symbol##_size, standIn},
const Entry kEntries[] = {
#include "ImageList.inc"
};
#undef NIMBREL_IMAGE

}  // namespace

std::optional<std::span<const std::uint8_t>> Find(std::string_view name) {
  for (const Entry& e : kEntries) {
    // The first entry with a matching name wins, so a duplicate name further down ImageList.inc is
    // never found.
    if (e.name == name) return std::span<const std::uint8_t>(e.begin, static_cast<std::size_t>(*e.size));
  }
  return std::nullopt;
}

std::span<const ImageInfo> List() {
  static const std::vector<ImageInfo> list = [] {
    std::vector<ImageInfo> out;
    for (const Entry& e : kEntries) {
      out.push_back({e.name, std::span<const std::uint8_t>(e.begin, static_cast<std::size_t>(*e.size)), e.standIn});
    }
    return out;
  }();
  return list;
}

bool HoldsStandIns() {
  // The default System Info records are never sent as they are.
  for (const Entry& e : kEntries) {
    if (e.standIn && !e.name.ends_with("DEFAULTSYSTEMSETTING")) return true;
  }
  return false;
}

std::string_view StoreDescription() {
  return
#include "StoreDescription.inc"
      ;
}

}  // namespace nimbrel::images
