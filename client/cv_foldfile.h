// The fold file "fold.dat": both fold buffers' raw image.
#ifndef CV_FOLDFILE_H
#define CV_FOLDFILE_H

constexpr const char* FOLD_FILE = "fold.dat";

class Foldfile {
public:
    void write();
    int read();
    void remove();
};

#endif
