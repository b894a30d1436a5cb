#include <pthread.h>

#include <cstring>
#include <string>

#include "bv/media/error.hpp"

namespace bv::media {

void name_this_thread(const char* name) {
    std::string cut(name, strnlen(name, 15));
    pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace bv::media
