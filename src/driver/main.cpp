#include "driver/startup.h"

int main(int argc, char** argv) {
    run_guestkeeper(argc, argv);
}
