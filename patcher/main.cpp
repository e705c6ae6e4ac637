int skarpel_main(int argc, char* argv[]);

int main(int argc, char* argv[]) { return skarpel_main(argc, argv); }
