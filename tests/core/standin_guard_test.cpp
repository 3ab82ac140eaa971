// A build that carries generated stand-in images sends them to the
// simulator only: any other scanner, and the Ethernet link, are refused
// before anything is sent, unless stand-ins are allowed.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nimbrel_images/ImageStore.h"
#include "sequence_support.h"

namespace nimbrel::testing {
namespace {

using sim::EventKind;

// One scanner setup: the USB product string the device reports, whether the run is silent (-S),
// whether allowStandInImages is set, and whether a build holding such images must refuse it.
struct GuardCase {
  const char* name;
  const char* product;
  bool silent;
  bool allowed;
  bool refused;  // in a stand-in build
};

// Refusal is expected for a real or empty product string with nothing allowed; the simulator's
// product, or allowing the images, lets the update go ahead.
const GuardCase kCases[] = {
    {"RealUnitSilent", "Imaging Plate Scanner", true, false, true},
    {"RealUnitOperator", "Imaging Plate Scanner", false, false, true},
    {"NoProductString", "", true, false, true},
    {"SimulatorSilent", app::kSimulatorProduct, true, false, false},
    {"RealUnitAllowed", "Imaging Plate Scanner", true, true, false},
};

class StandInGuard : public ::testing::TestWithParam<GuardCase> {};

TEST_P(StandInGuard, RefusesAnyScannerButTheSimulator) {
  const GuardCase& c = GetParam();
  SimUsbHarness h;
  h.allowStandInImages = c.allowed;
  if (c.silent) h.args.push_back("-S");
  auto& f = h.Start();
  h.usb->product = c.product;
  // A silent run ends by itself and closes the window; an operator run is connected, its auto
  // upload clicked and given three seconds.
  if (c.silent) {
    ASSERT_TRUE(h.loop.RunUntil([&] { return f.Closed(); }, 600000)) << "the silent run did not end";
  } else {
    h.StartConnected();
    f.btnAutoUpload.Click();
    h.loop.RunFor(3000);
  }
  // Refusal is only expected when the image store actually holds images flagged standIn; otherwise
  // every case must upload normally.
  const bool refused = c.refused && images::HoldsStandIns();
  if (!refused) {
    // Silent runs finish all five stages; the operator run is checked once its first upload
    // command has gone out within the three seconds.
    EXPECT_EQ(h.UploadCommands().size(), c.silent ? 5u : 1u);
    if (c.silent) {
      EXPECT_EQ(h.loop.ExitCode(), app::kExitUpdated);
    }
    return;
  }
  EXPECT_TRUE(h.UploadCommands().empty());
  EXPECT_TRUE(h.EventsOf(EventKind::RegisterWrite).empty()) << "something was sent before the refusal";
  const std::string line = std::string("this updater carries stand-in images, not the maker's: nothing sent, ") +
                           "the scanner (\"" + c.product + "\") is not the simulator";
  EXPECT_TRUE(h.Logged(line));
  if (c.silent) {
    EXPECT_EQ(h.loop.ExitCode(), app::kExitStandInImages);
    // The reason names the stage the run would have started, so a refusal before anything was sent
    // reads as stage 1 of 5.
    EXPECT_EQ(f.runReason, "refused before stage 1 of 5 (boot loader): " + line);
    EXPECT_TRUE(h.dialogs.Messages().empty());
  } else {
    ASSERT_EQ(h.dialogs.Messages().size(), 1u);
    EXPECT_EQ(h.dialogs.Messages()[0].icon, ui::MsgIcon::Warning);
    // Nor does the manual upload send them.
    f.rgMode.SetItemIndex(update::ModeSolution);
    f.btnUpload.Click();
    h.loop.RunFor(3000);
    EXPECT_TRUE(h.UploadCommands().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, StandInGuard, ::testing::ValuesIn(kCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(StandInImages, TheStoreSaysWhichImagesAreStandIns) {
  std::vector<std::string> firmware;
  for (const images::ImageInfo& image : images::List()) {
    // Find must return the same bytes List describes, not a copy of them.
    EXPECT_EQ(images::Find(image.name)->data(), image.bytes.data());
    // System-settings images are left out, so HoldsStandIns must be true exactly when some other
    // listed image is flagged standIn.
    if (!std::string(image.name).ends_with("DEFAULTSYSTEMSETTING") && image.standIn) firmware.emplace_back(image.name);
  }
  EXPECT_EQ(images::HoldsStandIns(), !firmware.empty());
  EXPECT_GE(images::List().size(), 6u);
}

}  // namespace
}  // namespace nimbrel::testing
