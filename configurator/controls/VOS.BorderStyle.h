#pragma once

// The border of the grid and the button bar.
enum TBorderStyle { bsNone, bsSingle };
