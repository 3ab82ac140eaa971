// A test may change nothing of the host outside the temporary folders it
// makes. Before the first test this records the mode, owner and device of a
// few shared places that a stray chmod or chown through a link would reach;
// after the last test the run fails if any of them changed.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Place {
  std::string path;
  bool known = false;
  struct stat st {};
};

std::string TempDir() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp && *tmp ? tmp : "/tmp";
}

std::string Describe(const struct stat& st) {
  char text[160];
  std::snprintf(text, sizeof text, "mode %04o, owner %u:%u, device %llu, special device %llu",
                static_cast<unsigned>(st.st_mode & 07777), static_cast<unsigned>(st.st_uid),
                static_cast<unsigned>(st.st_gid), static_cast<unsigned long long>(st.st_dev),
                static_cast<unsigned long long>(st.st_rdev));
  return text;
}

class HostCheck final : public ::testing::Environment {
 public:
  void SetUp() override {
    places_.clear();
    for (const std::string& path : {std::string("/dev/null"), std::string("/dev/zero"), TempDir()}) {
      Place p;
      p.path = path;
      p.known = ::lstat(path.c_str(), &p.st) == 0;
      places_.push_back(p);
    }
  }

  void TearDown() override {
    for (const Place& p : places_) {
      struct stat now {};
      const bool known = ::lstat(p.path.c_str(), &now) == 0;
      if (known != p.known) {
        ADD_FAILURE() << "the tests made " << p.path << (known ? " appear" : " disappear");
        continue;
      }
      if (!known) continue;
      const bool same = now.st_mode == p.st.st_mode && now.st_uid == p.st.st_uid && now.st_gid == p.st.st_gid &&
                        now.st_dev == p.st.st_dev && now.st_rdev == p.st.st_rdev && now.st_ino == p.st.st_ino;
      EXPECT_TRUE(same) << "the tests changed " << p.path << " of the host: before " << Describe(p.st) << "; after "
                        << Describe(now);
    }
  }

 private:
  std::vector<Place> places_;
};

// Registered before main() runs the tests.
[[maybe_unused]] ::testing::Environment* const kHostCheck = ::testing::AddGlobalTestEnvironment(new HostCheck);

}  // namespace
