// The board's peripherals as a CMSIS System View Description (SVD), the XML
// that debuggers' peripheral views read: every device of the board's bus
// with its registers from the device's own table (name, offset, size,
// access, reset value, implemented bits) and the bit fields where the model
// names them. Generated, so that it says what the model does.
#pragma once

#include <string>

namespace nerk {

class Board;

// The description of `board`'s devices, as the text of an SVD file.
std::string board_svd(Board& board);

}  // namespace nerk
