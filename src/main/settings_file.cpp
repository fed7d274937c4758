#include "main/settings_file.hpp"
