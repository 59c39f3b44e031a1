#include "sender/command_line.hpp"
