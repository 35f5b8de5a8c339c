// The command line as meridex reads it: what each call asks for, and the calls that ask for
// nothing, for two things at once or cannot be read, each refused naming the option at fault.
#include "commandline.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "output_writes.h"

namespace {

CommandLine read(const std::string& args) {
  std::vector<std::string> words{"meridex"};
  std::istringstream in(args);
  for (std::string w; in >> w;) words.push_back(w);
  std::vector<const char*> argv;
  for (const std::string& w : words) argv.push_back(w.c_str());
  return readCommandLine(static_cast<int>(argv.size()), argv.data());
}

TEST(CommandLine, CallsThatRunNothingAreRefusedNamingWhy) {
  const struct {
    const char* args;
    const char* refusal;  // a piece of it
    bool noJob;
  } cases[] = {
      {"photo-job.xml", "names no job file (-config=<file>) and no input file (-path=<file>)", true},
      {"-unknown", "names no job file", true},
      // An empty value would run as if the option were not given: lens type 0, a photo read from a
      // clip, the clip's own frame rate.
      {"-config=", "the option -config is given with an empty value: write -config=<value>", false},
      {"-path=", "the option -path is given with an empty value", false},
      {"-path=photo.jpg -type= -version=5", "the option -type is given with an empty value", false},
      {"-path=photo.jpg -type=4 -version=", "the option -version is given with an empty value", false},
      {"-path=clip.mp4 -time=", "the option -time is given with an empty value", false},
      {"-path=clip.mp4 -time=1 -fps=", "the option -fps is given with an empty value", false},
      {"-path=photo.dng -format=", "the option -format is given with an empty value", false},
      {"-path=photo.jpg --waterproof=",
       "the option -waterproof is given with an empty value: write -waterproof alone", false},
      {"-config=job.xml -type=", "the option -type is given with an empty value", false},
      // One run is one request: the job file is not passed over for the offset mode, nor the first
      // job file for the second.
      {"-config=job.xml -path=photo.jpg",
       "names both a job file (-config=<file>) and an input file (-path=<file>)", false},
      {"-path=photo.jpg -config=job.xml", "names both a job file", false},
      {"-config=a.xml -config=b.xml", "the option -config is given more than once", false},
      {"-config=job.xml --config=job.xml", "the option -config is given more than once", false},
      {"-path=photo.jpg -type=4 -type=5", "the option -type is given more than once", false},
      {"-path=photo.jpg -waterproof -waterproof", "the option -waterproof is given more than once", false},
      {"-waterproof -type=4", "names no job file", true},
      // The value after a blank would be lost and the option read as "true".
      {"-config photo-job.xml", "the option -config is given without its value: write -config=<value>",
       false},
      {"--config photo-job.xml", "the option -config is given without its value", false},
      {"-path photo.jpg", "the option -path is given without its value", false},
      {"-path=photo.jpg -time 1.5", "the option -time is given without its value", false},
      {"-path=photo.jpg -type", "the option -type is given without its value", false},
      // Offset-mode numbers that are not numbers, which would calibrate with 0.
      {"-path=photo.jpg -type=four", "the option -type=\"four\" is not an integer", false},
      {"-path=photo.jpg -type=0x10", "-type=\"0x10\" is not an integer", false},
      {"-path=photo.jpg -type=4.5", "-type=\"4.5\" is not an integer", false},
      {"-path=photo.jpg -version=x", "the option -version=\"x\" is not an integer", false},
      {"-path=clip.mp4 -time=1 -fps=x", "the option -fps=\"x\" is not an integer", false},
      {"-path=clip.mp4 -time=abc", "the option -time=\"abc\" is not a finite number of seconds", false},
      {"-path=clip.mp4 -time=1,5", "-time=\"1,5\" is not a finite number", false},
      {"-path=clip.mp4 -time=0x10", "-time=\"0x10\" is not a finite number", false},
      {"-path=clip.mp4 -time=nan", "-time=\"nan\" is not a finite number", false},
      {"-path=clip.mp4 -time=1e999", "-time=\"1e999\" is not a finite number", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const CommandLine line = read(c.args);
    EXPECT_FALSE(line.help);
    EXPECT_NE(line.refusal.find(c.refusal), std::string::npos) << line.refusal;
    EXPECT_EQ(line.noJob, c.noJob);
  }
}

TEST(CommandLine, WhatAGoodCallAsksFor) {
  const CommandLine video = read("-path=clip.mp4 -time=2.0009 -fps=120 -type=13 -version=5 -waterproof");
  EXPECT_EQ(video.refusal, "");
  EXPECT_TRUE(video.hasPath);
  EXPECT_EQ(video.offset.path, "clip.mp4");
  EXPECT_TRUE(video.offset.hasTime);
  EXPECT_DOUBLE_EQ(video.offset.time, 2.0009);
  EXPECT_TRUE(video.offset.hasFps);
  EXPECT_EQ(video.offset.fps, 120);
  EXPECT_EQ(video.offset.type, 13);
  EXPECT_EQ(video.offset.version, 5);
  EXPECT_TRUE(video.offset.hasWaterproof);

  // A lens byte written beyond int stays a number, which the offset mode refuses as no lens.
  const CommandLine huge = read("-path=photo.jpg -type=-1 -version=2147483648");
  EXPECT_EQ(huge.refusal, "");
  EXPECT_EQ(huge.offset.type, -1);
  EXPECT_EQ(huge.offset.version, 2147483647);

  const CommandLine job = read("--config=photo-job.xml -type=four");  // numbers are the offset mode's
  EXPECT_EQ(job.refusal, "");
  EXPECT_TRUE(job.hasConfig);
  EXPECT_FALSE(job.hasPath);
  EXPECT_EQ(job.config, "photo-job.xml");

  for (const char* args : {"-help", "-help -config", "--help=0 photo-job.xml", "-help=",
                           "-config=a.xml -config=b.xml -help", "-config=job.xml -path=photo.jpg --help"}) {
    SCOPED_TRACE(args);
    EXPECT_TRUE(read(args).help);
  }
}

// What the program does not know changes nothing next to a job, Qt's own options included (they
// never reach Qt), but each word is kept as written for the run's log.
TEST(CommandLine, UnknownArgumentsNextToAJobAreKeptToBeNamed) {
  const CommandLine job = read("-platform xcb -config=job.xml --display=:0 -Type=4 -");
  EXPECT_EQ(job.refusal, "");
  EXPECT_EQ(job.config, "job.xml");
  EXPECT_EQ(job.ignored, (std::vector<std::string>{"-platform", "xcb", "--display=:0", "-Type=4", "-"}));

  const CommandLine offset = read("-path=photo.jpg -type=4 -version=5 -platform=offscreen");
  EXPECT_EQ(offset.refusal, "");
  EXPECT_EQ(offset.offset.type, 4);
  EXPECT_EQ(offset.ignored, std::vector<std::string>{"-platform=offscreen"});
}

// The parser prints the help text with printf. On a standard output that does not block (a caller
// with an event loop) and is full, the text still comes whole, after a wait for room.
TEST(CommandLineHelp, ComesWholeOnAFullPipeThatDoesNotBlock) {
  const char* argv[] = {"meridex", "-help"};
  bool waited = false;
  const std::string text = ksv::test::writtenThroughFullPipe(
      STDOUT_FILENO, 0, [&] { printCommandLineHelp(2, argv); }, &waited);
  EXPECT_TRUE(waited);
  EXPECT_EQ(0u, text.find("Usage: meridex [params] \n")) << text;
  for (const char* option :
       {"\t--config\n\t\tthe path of config file\n", "\t--path\n\t\tthe path of input file\n",
        "\t--fps\n\t\tthe frame rate of video file\n", "\t--format\n\t\tformat of input file\n",
        "\t--time\n\t\tframe timestamp to take snapshot\n",
        "\t--waterproof\n\t\tthe video is shot under waterproof\n", "\t--type\n\t\tlens type\n",
        "\t--version\n\t\tlens version\n", "\t--help (value:true)\n\t\tshow help message\n"}) {
    EXPECT_NE(std::string::npos, text.find(option)) << option << " in\n" << text;
  }
  EXPECT_TRUE(!text.empty() && text.back() == '\n');
}

}  // namespace
