/*
 * Turns a system error number into text, with fixed wording for three shortages and strerror
 * otherwise.
 */
#include "messages.h"

#include <cerrno>
#include <cstring>

std::string system_words(int error) {
    switch (error) {
        case EMFILE: return "too many open files";
        case ENFILE: return "too many open files in the system";
        case ENOMEM: return "out of memory";
        default: return std::strerror(error);
    }
}
