#include "driver/startup.h"

int main(int argc, char** argv) {
    return run_guestkeeper(argc, argv);
}
