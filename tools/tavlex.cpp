// tavlex.cpp - the tavlex command-line tool: the live demo, streaming, descriptions, text
// commands, discovery and a simulated server.
#include "StopSignals.h"
#include "TavlexCli.h"

int main(int argc, char** argv)
{
    // Before any thread starts, so that only the main loops see Ctrl-C.
    tavlextool::BlockStopSignals();
    tavlextool::TavlexCli cli;
    return cli.Run(argc, argv);
}
