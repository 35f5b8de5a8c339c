// The C++ standard streams of the program, std::cout and std::cerr, written line by line through
// the program's one line writer. Libraries print there too (the calibration solver's progress
// table on std::cout, OpenCV's and exiv2's warnings on std::cerr); through the C streams behind
// them, what a descriptor that does not block refuses would be dropped, and a line written a piece
// at a time can have another thread's line land inside it. Here each line goes out whole, in one
// write where the descriptor takes it so, waiting for room when it is full.
#pragma once

namespace ksv {

// From now on, for the rest of the process, std::cout, std::cerr and std::clog write whole lines. Text
// without its line break yet waits for it (a flush does not cut a line); what a thread left
// unended is written when that thread ends (the main thread's at exit).
//
// Threads: called once, on the main thread, before any thread that writes to the streams starts;
// the streams may then be written from any thread, each thread's unended text kept apart.
void writeStandardStreamsByLine();

}  // namespace ksv
