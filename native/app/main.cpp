/*
 * Hands the arguments to the platform layer and returns its exit status.
 */
#include "platform/run.hpp"

int main(int argc, char** argv) {
    return fv::platform::run(argc, argv);
}
