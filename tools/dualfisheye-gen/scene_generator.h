// Renders what a dual-fisheye camera with a given calibration records from a known scene.
#pragma once
namespace ksv::test {}
