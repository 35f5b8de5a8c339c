// Easing curves and the camera state at a time, against hand-worked values.
#include <gtest/gtest.h>

#include "capturemodel.h"
#include "interpolation.h"

namespace {

// Builds a key state with only id, time, pan and roll set; every other field keeps the State's
// default.
CaptureModel::State keyState(const char* id, float time, double pan, double roll = 0) {
  CaptureModel::State s;
  s.id = id;
  s.time = time;
  s.pan = pan;
  s.roll = roll;
  return s;
}

// Pairs two states under an easing name; the tests below show that an empty or unrecognised name
// eases linearly.
CaptureModel::Transition transition(const CaptureModel::State& from, const CaptureModel::State& to,
                                    const char* func) {
  CaptureModel::Transition t;
  t.from = from;
  t.to = to;
  t.func = func;
  return t;
}

// Key states A (time 0, pan 0) and B (time 10, pan 90) joined by one transition.
CaptureModel modelAB(const char* func) {
  CaptureModel m;
  m.addKeyState(keyState("A", 0, 0));
  m.addKeyState(keyState("B", 10, 90, 7));
  m.addTransition(transition(m.states[0], m.states[1], func));
  return m;
}

// Each expected value is 90 times the eased fraction of elapsed over duration. At 5 of 10 (p =
// 0.5), easeInCubic gives 0.125, so 11.25, and easeOutCubic gives 1 − 0.5³ = 0.875, so 78.75.
// easeinQuad, with a lower-case i, squares p to get 22.5, while "easeInQuad", "" and "bounce" all
// match linear at 45, so names are matched exactly, case included.
TEST(Interpolation, CurvesAtHandWorkedPoints) {
  struct Case {
    const char* func;
    double elapsed;
    double expected;
  };
  // from 0 to 90 over 10.
  const Case cases[] = {
      {"easeInCubic", 5, 11.25},
      {"easeinQuad", 5, 22.5},
      {"easeInQuad", 5, 45},
      {"", 5, 45},
      {"bounce", 5, 45},
      {"easeOutCubic", 5, 78.75},
      {"easeInOutCubic", 5, 45},
      {"easeOutInCubic", 5, 45},
      {"easeInOutCubic", 2.5, 5.625},
      {"easeInOutCubic", 7.5, 84.375},
      {"easeOutInCubic", 2.5, 39.375},
      {"easeOutInCubic", 7.5, 50.625},
      {"easeInCubic", 2.5, 1.40625},
      {"easeOutCubic", 2.5, 52.03125},
      {"linear", 2.5, 22.5},
  };
  Interpolation interpolation;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.func) + " at " + std::to_string(c.elapsed));
    // The in-out pair at p = 0.25: easeInOutCubic gives 4p³ = 0.0625 (5.625), and easeOutInCubic
    // gives 0.5(1 − (1 − 2p)³) = 0.4375 (39.375).
    EXPECT_NEAR(interpolation.interpolate(c.func, 0, 90, 10, c.elapsed), c.expected, 1e-9);
  }
}

// Endpoints must be hit exactly even with a negative start, and for an unknown name such as
// "other".
TEST(Interpolation, EveryCurveRunsFromStartToEnd) {
  Interpolation interpolation;
  for (const char* func :
       {"easeinQuad", "easeInOutCubic", "easeInCubic", "easeOutCubic", "easeOutInCubic", "other"}) {
    SCOPED_TRACE(func);
    EXPECT_NEAR(interpolation.interpolate(func, -20, 40, 3, 0), -20, 1e-9);
    EXPECT_NEAR(interpolation.interpolate(func, -20, 40, 3, 3), 40, 1e-9);
  }
}

// Every eased field moves by the same quarter: pan from 10 toward 50 reaches 20, and distance from
// 100 toward 500 reaches 200.
TEST(GetState, InsideATransitionEasesEveryField) {
  CaptureModel m;
  CaptureModel::State a = keyState("A", 2, 10);
  a.tilt = -10;
  a.distance = 100;
  a.fov = 60;
  CaptureModel::State b = keyState("B", 6, 50, 40);
  b.tilt = 30;
  b.distance = 500;
  b.fov = 120;
  m.addKeyState(a);
  m.addKeyState(b);
  m.addTransition(transition(a, b, "easeinQuad"));

  CaptureModel::State s;
  s.id = "caller";
  s.time = 1.5f;
  m.getState(4, s);  // p = 0.5, eased 0.25
  EXPECT_DOUBLE_EQ(s.pan, 20);
  EXPECT_DOUBLE_EQ(s.tilt, 0);
  EXPECT_DOUBLE_EQ(s.roll, 10);
  EXPECT_DOUBLE_EQ(s.distance, 200);
  EXPECT_FLOAT_EQ(s.fov, 75);
  // Time and id are not the timeline's to write.
  EXPECT_FLOAT_EQ(s.time, 1.5f);
  EXPECT_EQ(s.id, "caller");
}

// Time 10 is B's own time, yet the transition still applies, so only the eased fields change and
// time and id keep the caller's defaults.
TEST(GetState, TransitionEndsAreIncludedAndKeepTheCallersTime) {
  const CaptureModel m = modelAB("easeInCubic");
  CaptureModel::State s;
  m.getState(10, s);
  EXPECT_NEAR(s.pan, 90, 1e-9);
  EXPECT_FLOAT_EQ(s.time, 0);
  EXPECT_TRUE(s.id.isEmpty());
  EXPECT_DOUBLE_EQ(s.roll, 7);  // eased up to B's roll
}

// Past the last transition's end no easing applies, and B's time and id are copied too.
TEST(GetState, AfterTheLastTransitionTheLatestKeyStateIsCopiedWhole) {
  const CaptureModel m = modelAB("easeInCubic");
  CaptureModel::State s;
  m.getState(12, s);
  EXPECT_DOUBLE_EQ(s.pan, 90);
  EXPECT_FLOAT_EQ(s.time, 10);
  EXPECT_EQ(s.id, "B");
  EXPECT_DOUBLE_EQ(s.roll, 7);
}

// An empty model writes a fixed view (pan 0, tilt 0, distance 417, fov 90, time 0), but it leaves
// roll as the caller set it.
TEST(GetState, WithoutStatesTheFallbackViewIsUsed) {
  const CaptureModel m;
  CaptureModel::State s;
  s.roll = 33;
  s.pan = 5;
  s.tilt = 6;
  s.fov = 10;
  s.distance = 1;
  s.time = 4;
  m.getState(3, s);
  EXPECT_DOUBLE_EQ(s.pan, 0);
  EXPECT_DOUBLE_EQ(s.tilt, 0);
  EXPECT_DOUBLE_EQ(s.distance, 417);
  EXPECT_FLOAT_EQ(s.fov, 90);
  EXPECT_FLOAT_EQ(s.time, 0);
  EXPECT_DOUBLE_EQ(s.roll, 33);
}

// A key state at a negative time is ignored even when asked for a later time, so the fallback view
// appears at every t.
TEST(GetState, NegativeTimesNeverPickAKeyState) {
  CaptureModel m;
  m.addKeyState(keyState("early", -1, 45));
  for (float t : {-2.0f, -1.0f, 0.0f, 5.0f}) {
    SCOPED_TRACE(t);
    CaptureModel::State s;
    m.getState(t, s);
    EXPECT_DOUBLE_EQ(s.pan, 0);
    EXPECT_DOUBLE_EQ(s.distance, 417);
    EXPECT_TRUE(s.id.isEmpty());
  }
}

TEST(GetState, BeforeTheFirstKeyStateAndBetweenKeyStates) {
  CaptureModel m;
  m.addKeyState(keyState("A", 2, 10));
  m.addKeyState(keyState("B", 5, 20));
  struct Case {
    float t;
    const char* id;
    double pan;
  };
  // At t = 1 nothing precedes, so the fallback's empty id and zero pan appear; each key state
  // holds from its own time until the next one.
  for (const Case& c :
       {Case{1, "", 0}, Case{2, "A", 10}, Case{4.9f, "A", 10}, Case{5, "B", 20}, Case{100, "B", 20}}) {
    SCOPED_TRACE(c.t);
    CaptureModel::State s;
    m.getState(c.t, s);
    EXPECT_EQ(s.id, c.id);
    EXPECT_DOUBLE_EQ(s.pan, c.pan);
  }
}

// At t = 7 both transitions cover the time; the first, linear from 0 to 100 over 0..10, gives 70
// where the second would give 200.
TEST(GetState, OverlappingTransitionsUseTheFirstInOrder) {
  CaptureModel m;
  const auto a = keyState("A", 0, 0);
  const auto b = keyState("B", 10, 100);
  const auto c = keyState("C", 5, 0);
  const auto d = keyState("D", 15, 1000);
  for (const auto& s : {a, b, c, d}) m.addKeyState(s);
  m.addTransition(transition(a, b, ""));
  m.addTransition(transition(c, d, ""));
  CaptureModel::State s;
  m.getState(7, s);
  EXPECT_NEAR(s.pan, 70, 1e-9);
}

TEST(GetState, EqualKeyTimesPickTheLaterOne) {
  CaptureModel m;
  m.addKeyState(keyState("first", 3, 1));
  m.addKeyState(keyState("second", 3, 2));
  CaptureModel::State s;
  m.getState(3, s);
  EXPECT_EQ(s.id, "second");
}

// An exact duplicate is dropped, but the same id at another time is kept, and a lookup returns the
// earliest match. A missing id yields a default state.
TEST(KeyStates, EqualStatesAreStoredOnceAndIdsFindTheFirst) {
  CaptureModel m;
  m.addKeyState(keyState("A", 1, 5));
  m.addKeyState(keyState("A", 1, 5));
  m.addKeyState(keyState("A", 2, 5));
  ASSERT_EQ(m.states.size(), 2);
  EXPECT_FLOAT_EQ(m.findStateById("A").time, 1);
  EXPECT_TRUE(m.findStateById("missing").id.isEmpty());
  EXPECT_FLOAT_EQ(m.findStateById("missing").fov, 90);
}

// A transition is refused both when it runs backward (4 to 1) and when both ends share a time (4
// to 4).
TEST(KeyStates, TransitionsMustGoForwardInTime) {
  CaptureModel m;
  const auto a = keyState("A", 1, 0);
  const auto b = keyState("B", 4, 0);
  const auto same = keyState("S", 4, 9);
  m.addTransition(transition(b, a, ""));
  m.addTransition(transition(b, same, ""));
  EXPECT_TRUE(m.transitions.isEmpty());
  m.addTransition(transition(a, b, "f"));
  ASSERT_EQ(m.transitions.size(), 1);
  EXPECT_EQ(m.transitions[0].func, "f");
}

// Frames are divided by output.framerate: 50 / 25 = 2 s, and 10 / 25 = 0.4 s.
TEST(KeyStates, FramesToInputTime) {
  CaptureModel m;
  m.output.framerate = 25;
  EXPECT_FLOAT_EQ(m.getInputTimeByFrames(50), 2);
  EXPECT_FLOAT_EQ(m.getInputTimeByFrames(10), 0.4f);
}

}  // namespace
