"""Images of one shape as one array: kyt.read_stack, and the check of the
shapes that the lazy arrays share."""
import operator
import os

import numpy as np

from ._kyt import File, check_read_options

IMAGE_CHAIN = 1


def image_numbers(f):
    """The image numbers of an open File in image order."""
    return [n for n, chain in f.blocks() if chain == IMAGE_CHAIN]


def common_shape(images):
    """The one 2-D shape of `images`, pairs (name of an image, its shape);
    (0, 0) for none. ValueError naming the images of every shape found when
    they differ, or an image that is not 2-D."""
    shapes = {}
    for name, shape in images:
        if len(shape) != 2:
            raise ValueError("%s has shape %s; a stack is made of 2-D images" % (name, shape))
        shapes.setdefault(tuple(shape), name)
    if len(shapes) > 1:
        raise ValueError("images of different shapes cannot be stacked: " +
                         ", ".join("%s %s" % (name, shape) for shape, name in shapes.items()))
    return next(iter(shapes), (0, 0))


def stack_dtype(f, numbers, dtype):
    """The element type of a stack of images of an open File read with
    `dtype`: float32, or for "stored" the one NumPy type that holds the
    stored values of every image (np.result_type of their types)."""
    if dtype is None or not numbers:
        return np.dtype(np.float32)
    return np.result_type(*{f.stored_dtype(n) for n in numbers})


def read_stack(path, numbers=None, dtype=None, dummies="keep"):
    """The images of a kyt file of shape (n, Dim_2, Dim_1), in image order,
    or those of `numbers` in their order. dtype and dummies as File.read
    takes them: float32 by default, with dtype="stored" in the stored type
    (images stored in different types in the one type that holds them all),
    with dummies="nan" NaN in place of each image's dummies. KeyError for a
    number the file does not hold, ValueError when the images differ in
    shape (the message names an image of each shape). A file without images
    gives shape (0, 0, 0)."""
    check_read_options(dtype, dummies)
    path = os.fspath(path)
    with File(path) as f:
        held = image_numbers(f)
        if numbers is None:
            numbers = held
        else:
            numbers = [operator.index(n) for n in numbers]
            have = set(held)
            for n in numbers:
                if n not in have:
                    raise KeyError("there is no image %d in %s" % (n, path))
        shape = common_shape(("image %d of %s" % (n, path), f.shape(n)) for n in numbers)
        out = np.empty((len(numbers),) + shape, stack_dtype(f, numbers, dtype))
        for k, n in enumerate(numbers):
            out[k] = f.read(n, dtype=dtype, dummies=dummies)
    return out
