// The shared library as an outside caller meets it: loaded with dlopen by a program that knows only
// the public headers, exporting nothing beyond the blending interface, and handing its callers no
// header of its internals.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "meldkit_test_support.h"

namespace {

// Runs the outside caller program once per output size against the built library, passing the
// library path, the offset string, the 640x320 input size and the output size. The trace names the
// size when a check fails, and each check looks for that exact size after "cpu: blended " or
// "opencl: blended ", so a line for the other size cannot satisfy it.
TEST(SharedLibrary, AnOutsideCallerBlendsOnBothPaths) {
  for (const char* size : {"512x256", "500x250"}) {
    SCOPED_TRACE(size);
    std::string out;
    // run merges standard error into out and returns the exit code, or -1 if the program could not
    // be started or did not exit normally, so a crash fails the check below.
    const int status =
        meldkit_test::run({MELDKIT_CALLER, MELDKIT_LIBRARY,
                           "2_150_160_160_0_0_0_150_480_160_0_0_0_640_320_260", "640x320", size},
                          &out);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find(std::string("cpu: blended ") + size), std::string::npos) << out;
    EXPECT_NE(out.find(std::string("opencl: blended ") + size), std::string::npos) << out;
  }
}

// Lists the library's dynamic symbols that it defines itself, with names demangled, and checks
// that this list and the interface below match in both directions.
TEST(SharedLibrary, ExportsOnlyTheBlendingInterface) {
  std::string symbols;
  // An assertion rather than an expectation, so a failed nm run stops here instead of the loop
  // below finding no names and only reporting missing ones.
  ASSERT_EQ(meldkit_test::run({"nm", "-DC", "--defined-only", MELDKIT_LIBRARY}, &symbols), 0) << symbols;
  // The interface, member by member: each exported name begins with one of these, and each of these
  // is exported (constructors and destructors under each of their forms).
  const std::vector<std::string> interface = {
      "CBlenderWrapper::CBlenderWrapper()",
      "CBlenderWrapper::~CBlenderWrapper()",
      "CBlenderWrapper::capabilityAssessment(",
      "CBlenderWrapper::isSupportOpenCL(",
      "CBlenderWrapper::isSupportCUDA(",
      "CBlenderWrapper::getSingleInstance(",
      "CBlenderWrapper::initializeDevice(",
      "CBlenderWrapper::runImageBlender(",
      "CBlenderWrapper::checkParameters(",
      "CBlenderWrapper::runImageBlenderComp(",
      "CBlenderWrapper::rotateImage(",
      "CBaseBlender::CBaseBlender()",
      "CBaseBlender::~CBaseBlender()",
      "CBaseBlender::setupBlender(",
      "CBaseBlender::setParams(",
      "CBaseBlender::isOffsetValid(",
      "CBaseBlender::getCylinderOutputHeight(",
      "CBaseBlender::splitOffset(",
      "CBaseBlender::isBase64Decoded(",
      "CBaseBlender::trimOffset(",
      "CBaseBlender::RGB2RGBA(",
      "CBaseBlender::RGBA2RGB(",
      "CBaseBlender::startTimer(",
      "CBaseBlender::stopTimer(",
      "CCPUBlender::CCPUBlender()",
      "CCPUBlender::CCPUBlender(int)",
      "CCPUBlender::~CCPUBlender()",
      "CCPUBlender::runBlender(",
      "CCPUBlender::destroyBlender(",
      "COpenCLBlender::COpenCLBlender()",
      "COpenCLBlender::COpenCLBlender(int)",
      "COpenCLBlender::~COpenCLBlender()",
      "COpenCLBlender::initializeDevice(",
      "COpenCLBlender::setupBlender(",
      "COpenCLBlender::runBlender(",
      "COpenCLBlender::destroyBlender(",
      "COpenCLBlender::setParams(",
      "COpenCLBlender::get_error_string(",
      "COpenCLBlender::findNearestNumber(",
      "UnrollMap::UnrollMap()",
      "UnrollMap::~UnrollMap()",
      "UnrollMap::setOffset(",
      "UnrollMap::init(",
      "UnrollMap::getMap(",
      "UnrollMap::getCylinderMap(",
      "UnrollMap::get3DMap(",
      "UnrollMap::getCylinderHeight(",
      "ksv::Lens::fov2Radius(",
      "flipLeftMap(",
      "CMyLog::GetInstance(",
      "CMyLog::CMyLog()",
      "CMyLog::~CMyLog()",
      "CMyLog::Log(unsigned char, char const*)",
      "CMyLog::Log(unsigned char, char const*, int, char const*, ...)",
      "CMyLog::ChangeLogFile(",
      "Timer::Timer()",
      "Timer::~Timer()",
      "Timer::Start(",
      "Timer::Stop(",
      "Timer::Reset(",
      "Timer::GetElapsedTime(",
      "Timer::current_utc_time(",
      "Timer::PthreadSelf(",
      "base64Encode(char const*, unsigned int)",
      "base64Decode(char const*)",
      "vtable for CBaseBlender",
      "vtable for CCPUBlender",
      "vtable for COpenCLBlender",
      "typeinfo for CBaseBlender",
      "typeinfo for CCPUBlender",
      "typeinfo for COpenCLBlender",
      "typeinfo name for CBaseBlender",
      "typeinfo name for CCPUBlender",
      "typeinfo name for COpenCLBlender"};
  std::set<std::string> seen;
  std::istringstream lines(symbols);
  std::string line;
  while (std::getline(lines, line)) {
    // "<address> <kind> <name>"
    const size_t name = line.find(' ', line.find(' ') + 1);
    if (name == std::string::npos) continue;
    const std::string n = line.substr(name + 1);
    bool ok = false;
    for (const std::string& a : interface)
      if (n.rfind(a, 0) == 0) {
        ok = true;
        seen.insert(a);
      }
    // A name matching no entry fails here, and the failure message carries the name.
    EXPECT_TRUE(ok) << "exported beyond the interface: " << n;
  }
  // seen is a set, so each count is 0 or 1, and 0 means no exported name began with that entry.
  // The loop after it also checks the full symbol text for the listed internal names, including
  // templates whose names begin with an interface prefix.
  for (const std::string& a : interface) EXPECT_EQ(seen.count(a), 1u) << "not exported: " << a;
  // What an earlier export list let through (library templates would fail the prefix check above).
  for (const char* inside :
       {"UnrollMapImpl", "CMyLog::open", "buildMaps", "logFailure", "expandRGB", "dropAlpha", "maxImageSide"})
    EXPECT_EQ(symbols.find(inside), std::string::npos) << inside;
}

// Reads the folder list from MELDKIT_PUBLIC_INCLUDES, one folder per line, and walks every folder
// that lies under the library's source tree.
TEST(SharedLibrary, CallersSeeOnlyThePublicHeaders) {
  // The library's own folders among those it hands its callers hold the interface's headers and
  // nothing else (the others are the OpenCL headers').
  const std::set<std::string> publicHeaders = {"BlenderWrapper.h", "BaseBlender.h", "CPUBlender.h",
                                               "OpenCLBlender.h",  "UnrollMap.h",   "MyLog.h",
                                               "Timer.h",          "Base64.h",      "MeldkitExport.h"};
  std::istringstream folders(meldkit_test::readFile(MELDKIT_PUBLIC_INCLUDES));
  std::string folder;
  std::set<std::string> reachable;
  int count = 0;
  while (std::getline(folders, folder)) {
    // rfind at position 0 keeps only folders whose path begins with the source folder.
    if (folder.rfind(MELDKIT_SOURCE_DIR, 0) != 0) continue;
    ++count;
    // The walk is recursive, so a header in a subfolder gives a relative path such as
    // "opencl/x.h", which matches no bare name in the set and fails.
    for (const auto& e : std::filesystem::recursive_directory_iterator(folder))
      if (e.is_regular_file()) {
        const std::string rel = std::filesystem::relative(e.path(), folder).string();
        EXPECT_EQ(publicHeaders.count(rel), 1u) << "a caller can include " << rel << " from " << folder;
        reachable.insert(rel);
      }
  }
  // readFile returns an empty string for a missing list, so without this count the test would pass
  // with no folder checked at all.
  EXPECT_GE(count, 1);
  // Set equality also requires each public header to be reachable. The check after it confirms
  // that the internal headers do exist, so their absence from the public folders means something.
  EXPECT_EQ(reachable, publicHeaders);
  // The internal headers exist and are not among them.
  for (const char* inside :
       {"src/UnrollMapImpl.h", "src/LogSite.h", "src/RowSlices.h", "src/opencl/BlendKernel.h"})
    EXPECT_TRUE(std::filesystem::exists(std::string(MELDKIT_SOURCE_DIR) + "/" + inside)) << inside;
}

}  // namespace
