// SubcommandList.h - the subcommands of tavlex, in the order `tavlex --help` lists them.
// A new subcommand is one file, subcommands/NAME.cpp, defining
//     Subcommand AddNameSubcommand(CLI::App& app)
// (its options, and the function that runs it), and one line here. Included with
// TAVLEX_SUBCOMMAND defined (see Subcommand.h and TavlexCli.cpp), so no include guard.
TAVLEX_SUBCOMMAND(Stream)
TAVLEX_SUBCOMMAND(Record)
TAVLEX_SUBCOMMAND(Export)
TAVLEX_SUBCOMMAND(Describe)
TAVLEX_SUBCOMMAND(Command)
TAVLEX_SUBCOMMAND(Discover)
TAVLEX_SUBCOMMAND(Doctor)
TAVLEX_SUBCOMMAND(Serve)
TAVLEX_SUBCOMMAND(Demo)
TAVLEX_SUBCOMMAND(View)
#ifdef TAVLEX_WITH_ROS2
TAVLEX_SUBCOMMAND(Ros2)
#endif
