#include "application.h"

int main(int argc, char** argv)
{
    (void)argc;
    (void)argv;
    return 0; // start-up is not written yet
}
