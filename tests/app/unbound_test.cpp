// The window when the codec libraries cannot be loaded: its own process, because a binding, once
// made, lasts for the life of the process.
#include <gtest/gtest.h>

#include "AppRig.h"
#include "fixture_names.h"

using namespace apptest;

TEST(Unbound, AddAndConvertSayTheLibrariesCannotBeLoadedAndChangeNothing) {
  TRig rig("unbound");
  fs::remove(rig.Root / "program" / "lib");
  app::TfrmMain& window = rig.Open();
  rig.Add({FixtureQ(qv::fixtures::kH263Amr)});
  EXPECT_EQ(rig.Dialogs.Messages, std::vector<QString>{"|Error: Lib cannot be loaded."});
  EXPECT_EQ(rig.Dialogs.Files.size(), 1u);  // the file dialog never opened
  EXPECT_EQ(window.RowCount(), 0);
  EXPECT_EQ(rig.Caption(), "Quorvendale");

  rig.Dialogs.Messages.clear();
  window.AddFiles({FixtureQ(qv::fixtures::kH263Amr)});
  rig.Click("btnConvert");
  EXPECT_EQ(rig.Dialogs.Messages,
            (std::vector<QString>{"|Error: Lib cannot be loaded.", "|Error: Lib cannot be loaded."}));
  EXPECT_FALSE(window.Converting());
}

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
