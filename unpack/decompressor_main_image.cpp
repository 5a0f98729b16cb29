// The boot-loader road's entry into the main path. In a file of its own, so that a test
// build of the image can bring its own entry, which swaps one step of the same table.

#include "unpack/main_path.h"

uint64_t decompressor_main(zero_page *block, uint64_t output)
{
    main_path_image image;
    main_path_image_facts(&image);
    main_path_steps steps;
    main_path_image_steps(&steps);
    return run_main_path(block, output, &image, &steps);
}
