#!/usr/bin/env python3
"""Writes stand-in restoration models that follow the restorer's tensor contract.

Contract: one float32 input "stft" of shape [1, 2049, frames, 2] (bin, frame, real/imag;
4096-point spectra of the peak-normalised chunk, hop 2048) and one float32 output "out"
of the same shape; frames is dynamic.

    identity.onnx      out = stft
    scale.onnx         out = 0.5 * stft
    conjugate.onnx     out = the complex conjugate of stft: each frame comes back reversed in
                       time about its start, so the samples beyond a chunk's ends (the pass's
                       reflections) reach the output
    wrong_input.onnx   identity, but the input is named "spectrum"
    wrong_output.onnx  identity, but the output is named "result"
    short_output.onnx  out = the first 1024 bins only (fewer values than the input)
    unet.onnx          a small U-Net that predicts a complex mask (for timing); its weights
                       are generated inside the graph, so the file stays small

Usage: make_test_models.py <output folder>
       make_test_models.py --install [identity|unet]

--install writes one stand-in as ridiz_small.onnx into the user's application-data folder
(~/.config/Application Support/Mirelane Studio), the last place where both the plug-in and the
standalone program look for the restoration model, so the program can be tried out without the
real model. A stand-in restores nothing: identity gives the take back unchanged, and the U-Net's
weights are arbitrary.
"""

import math
import os
import shutil
import sys
import tempfile

import onnx
from onnx import TensorProto, helper

OPSET = 17
BINS = 2049


def tensor_info(name):
    return helper.make_tensor_value_info(name, TensorProto.FLOAT, [1, BINS, "frames", 2])


def save(graph, folder, file_name):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)],
                              producer_name="make_test_models")
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, os.path.join(folder, file_name))


def scalar(name, value):
    return helper.make_node("Constant", [], [name],
                            value=helper.make_tensor(name + "_v", TensorProto.FLOAT, [], [value]))


def ints(name, values):
    return helper.make_node("Constant", [], [name],
                            value=helper.make_tensor(name + "_v", TensorProto.INT64, [len(values)], values))


class Builder:
    def __init__(self):
        self.nodes = []
        self.count = 0

    def name(self, base):
        self.count += 1
        return "%s_%d" % (base, self.count)

    def op(self, op_type, inputs, **attrs):
        out = self.name(op_type.lower())
        self.nodes.append(helper.make_node(op_type, inputs, [out], **attrs))
        return out

    def const(self, value):
        out = self.name("c")
        self.nodes.append(scalar(out, value))
        return out

    def shape(self, dims):
        out = self.name("shape")
        self.nodes.append(ints(out, dims))
        return out

    def weights(self, dims, scale, seed):
        """Deterministic pseudo-random weights: scale * sin(i * a + b), reshaped to dims."""
        size = 1
        for d in dims:
            size *= d
        a = 0.7548776662466927 * (seed + 1) + 0.5698402909980532
        b = 0.3 * seed
        index = self.op("Range", [self.const(0.0), self.const(float(size)), self.const(1.0)])
        phase = self.op("Add", [self.op("Mul", [index, self.const(a)]), self.const(b)])
        values = self.op("Mul", [self.op("Sin", [phase]), self.const(scale)])
        return self.op("Reshape", [values, self.shape(dims)])

    def conv(self, x, cin, cout, seed, stride=(1, 1), relu=True, kernel=3):
        gain = math.sqrt(2.0 / (cin * kernel * kernel)) / math.sqrt(0.5) * 0.5
        w = self.weights([cout, cin, kernel, kernel], gain, seed)
        b = self.weights([cout], 0.01, seed + 100)
        pad = kernel // 2
        y = self.op("Conv", [x, w, b], kernel_shape=[kernel, kernel], strides=list(stride),
                    pads=[pad, pad, pad, pad])
        return self.op("Relu", [y]) if relu else y

    def up(self, x, cin, cout, seed):
        # Frequency x4: (n - 1) * 4 - 2 + 3 = 4n - 3 bins (129 -> 513 -> 2049).
        gain = math.sqrt(2.0 / (cin * 9)) / math.sqrt(0.5) * 0.5
        w = self.weights([cin, cout, 3, 3], gain, seed)
        b = self.weights([cout], 0.01, seed + 100)
        y = self.op("ConvTranspose", [x, w, b], kernel_shape=[3, 3], strides=[4, 1], pads=[1, 1, 1, 1])
        return self.op("Relu", [y])


def unet_graph():
    g = Builder()
    x = g.op("Transpose", ["stft"], perm=[0, 3, 1, 2])          # [1, 2, 2049, T]
    scaled = g.op("Mul", [x, g.const(1.0 / 64.0)])
    e1 = g.conv(scaled, 2, 8, 1)                                   # 2049
    d1 = g.conv(e1, 8, 32, 2, stride=(4, 1))                       # 513
    e2 = g.conv(d1, 32, 64, 3)
    d2 = g.conv(e2, 64, 128, 4, stride=(4, 1))                     # 129
    mid = g.conv(d2, 128, 128, 5)
    u2 = g.up(mid, 128, 64, 6)                                     # 513
    c2 = g.conv(g.op("Concat", [u2, e2], axis=1), 128, 32, 7)
    u1 = g.up(c2, 32, 8, 8)                                        # 2049
    c1 = g.conv(g.op("Concat", [u1, e1], axis=1), 16, 8, 9)
    head = g.conv(c1, 8, 2, 10, relu=False, kernel=1)
    bounded = g.op("Mul", [g.op("Tanh", [head]), g.const(0.25)])

    # Complex mask (1 + m_r) + i m_i applied to the input spectrum.
    def parts(t):
        real, imag = g.name("real"), g.name("imag")
        g.nodes.append(helper.make_node("Split", [t], [real, imag], axis=1))
        return real, imag

    mask_r, mi = parts(bounded)
    mr = g.op("Add", [mask_r, g.const(1.0)])
    xr, xi = parts(x)
    out_r = g.op("Sub", [g.op("Mul", [xr, mr]), g.op("Mul", [xi, mi])])
    out_i = g.op("Add", [g.op("Mul", [xr, mi]), g.op("Mul", [xi, mr])])
    joined = g.op("Concat", [out_r, out_i], axis=1)
    g.nodes.append(helper.make_node("Transpose", [joined], ["out"], perm=[0, 2, 3, 1]))
    return helper.make_graph(g.nodes, "unet", [tensor_info("stft")], [tensor_info("out")])


def application_data_folder():
    """The folder the program reads as the user's application data: XDG_CONFIG_HOME when
    ~/.config/user-dirs.dirs names it, else ~/.config."""
    home = os.path.expanduser("~")
    try:
        with open(os.path.join(home, ".config", "user-dirs.dirs"), encoding="utf-8") as dirs:
            for line in dirs:
                line = line.strip()
                if line.startswith("XDG_CONFIG_HOME"):
                    value = line.split("=", 1)[1].strip().strip('"').replace("$HOME", home)
                    if value:
                        return value
    except OSError:
        pass
    return os.path.join(home, ".config")


def install(stand_in):
    if stand_in not in ("identity", "unet"):
        sys.exit("usage: make_test_models.py --install [identity|unet]")
    target_folder = os.path.join(application_data_folder(), "Application Support", "Mirelane Studio")
    target = os.path.join(target_folder, "ridiz_small.onnx")
    with tempfile.TemporaryDirectory() as scratch:
        write_models(scratch)
        os.makedirs(target_folder, exist_ok=True)
        shutil.copyfile(os.path.join(scratch, stand_in + ".onnx"), target)
    print("installed the %s stand-in as %s" % (stand_in, target))
    print("a stand-in model does not restore anything; remove the file before installing the real model")


def main():
    if len(sys.argv) >= 2 and sys.argv[1] == "--install":
        install(sys.argv[2] if len(sys.argv) > 2 else "identity")
        return
    if len(sys.argv) != 2:
        sys.exit("usage: make_test_models.py <output folder> | --install [identity|unet]")
    write_models(sys.argv[1])


def write_models(folder):
    os.makedirs(folder, exist_ok=True)

    save(helper.make_graph([helper.make_node("Identity", ["stft"], ["out"])], "identity",
                           [tensor_info("stft")], [tensor_info("out")]), folder, "identity.onnx")

    save(helper.make_graph([scalar("half", 0.5), helper.make_node("Mul", ["stft", "half"], ["out"])], "scale",
                           [tensor_info("stft")], [tensor_info("out")]), folder, "scale.onnx")

    flip = helper.make_node("Constant", [], ["flip"],
                            value=helper.make_tensor("flip_v", TensorProto.FLOAT, [2], [1.0, -1.0]))
    save(helper.make_graph([flip, helper.make_node("Mul", ["stft", "flip"], ["out"])], "conjugate",
                           [tensor_info("stft")], [tensor_info("out")]), folder, "conjugate.onnx")

    spectrum = helper.make_tensor_value_info("spectrum", TensorProto.FLOAT, [1, BINS, "frames", 2])
    save(helper.make_graph([helper.make_node("Identity", ["spectrum"], ["out"])], "wrong_input",
                           [spectrum], [tensor_info("out")]), folder, "wrong_input.onnx")

    result = helper.make_tensor_value_info("result", TensorProto.FLOAT, [1, BINS, "frames", 2])
    save(helper.make_graph([helper.make_node("Identity", ["stft"], ["result"])], "wrong_output",
                           [tensor_info("stft")], [result]), folder, "wrong_output.onnx")

    short = helper.make_tensor_value_info("out", TensorProto.FLOAT, [1, 1024, "frames", 2])
    save(helper.make_graph([ints("starts", [0]), ints("ends", [1024]), ints("axes", [1]),
                            helper.make_node("Slice", ["stft", "starts", "ends", "axes"], ["out"])],
                           "short_output", [tensor_info("stft")], [short]), folder, "short_output.onnx")

    save(unet_graph(), folder, "unet.onnx")


if __name__ == "__main__":
    main()
