// Inputs are opened only when they are regular local files. A FIFO would block open() until some
// writer came along, a device node or folder would be read as an endless or nonsensical stream,
// and opening some devices has effects of its own; so the kind of file is checked before it is
// opened, and again on the open descriptor in case the name was swapped in between.
//
// Called from any thread; nothing here keeps state.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace ksv {

// Why `path` cannot be opened as an input (it does not exist, or is a folder, FIFO, socket or
// device); empty when it names a regular file (a symbolic link is followed). With a refusal,
// *error (when given) is stat's errno, or EISDIR for a folder and EINVAL for another special file.
std::string inputFileRefusal(const std::string& path, int* error = nullptr);

// Opens a regular file read-only without waiting on anything; the descriptor (close-on-exec) or
// -1 with the reason in *why.
int openInputFile(const std::string& path, std::string* why);

// Reads a whole regular file of at most maxBytes bytes. A larger file is refused from its size
// alone, before anything is read or allocated.
bool readInputFile(const std::string& path, std::size_t maxBytes, std::vector<unsigned char>* bytes,
                   std::string* why);

}  // namespace ksv
