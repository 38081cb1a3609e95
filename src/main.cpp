/*
 * Passes the command line to korvoMain, whose result becomes the exit status.
 */
#include "application.h"

int main(int argc, char** argv)
{
    return korvoMain(argc, argv);
}
