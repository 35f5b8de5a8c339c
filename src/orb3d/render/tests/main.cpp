// The render engine's tests run on real OpenGL: one GUI application for the whole binary, made
// only when tests run (listing them needs no display).
#include <gtest/gtest.h>

#include "gltestsupport.h"

int qInitResources_shader();

namespace {

class GuiEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    // As the program does at start-up: the scenes read their shaders from the collection.
    qInitResources_shader();
    orb3dtest::ensureGuiApplication();
  }
};

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  testing::AddGlobalTestEnvironment(new GuiEnvironment);
  return RUN_ALL_TESTS();
}
