#!/usr/bin/python3
"""Writes a tiny NeMo-TDT-style transducer that sherpa-onnx loads as a real model.

It "recognises" by energy alone: the first frame whose loudest mel band is above
ENERGY_THRESHOLD emits "hello", the next loud frame emits "world", and everything else
is blank. Digital silence therefore decodes to "" and any spoken phrase to "hello world",
which is all the program's tests need from a recogniser.

Beside the four model files it writes mismatched-joiner.onnx, a joiner whose input does not
fit the decoder's output, for tests of a decode that fails.

Run with Debian's interpreter (it has python3-onnx):
    /usr/bin/python3 tools/make_tiny_model.py backend/tests/fixtures/tiny-model
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 13
IR_VERSION = 8
FEAT_DIM = 80
# Log-mel of digital silence is log(float epsilon) ~ -15.9; speech sits far above.
ENERGY_THRESHOLD = -10.0
TOKENS = ["\u2581hello", "\u2581world", "<blk>"]  # the blank must be last
BLANK = len(TOKENS) - 1
DURATIONS = [0, 1, 2, 3, 4]
PRED_RNN_LAYERS = 1
PRED_HIDDEN = 4


def save(model, path):
    model.ir_version = IR_VERSION
    onnx.checker.check_model(model)
    onnx.save(model, path)


def set_metadata(model, entries):
    for key, value in entries.items():
        prop = model.metadata_props.add()
        prop.key = key
        prop.value = str(value)


def encoder():
    # audio_signal (N, 80, T) -> outputs (N, 1, T): the loudest band of each frame.
    nodes = [
        helper.make_node("ReduceMax", ["audio_signal"], ["outputs"], axes=[1], keepdims=1),
        helper.make_node("Identity", ["length"], ["encoded_lengths"]),
    ]
    graph = helper.make_graph(
        nodes,
        "tiny_encoder",
        [
            helper.make_tensor_value_info("audio_signal", TensorProto.FLOAT, ["N", FEAT_DIM, "T"]),
            helper.make_tensor_value_info("length", TensorProto.INT64, ["N"]),
        ],
        [
            helper.make_tensor_value_info("outputs", TensorProto.FLOAT, ["N", 1, "T"]),
            helper.make_tensor_value_info("encoded_lengths", TensorProto.INT64, ["N"]),
        ],
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])
    set_metadata(model, {
        "model_type": "EncDecRNNTBPEModel",
        "version": "1",
        "vocab_size": len(TOKENS) - 1,  # NeMo counts without the blank
        "pred_rnn_layers": PRED_RNN_LAYERS,
        "pred_hidden": PRED_HIDDEN,
        "subsampling_factor": 1,
        "feat_dim": FEAT_DIM,
        "normalize_type": "",
        "url": "tiny-tdt-test-model",
        "comment": "test fixture made by tools/make_tiny_model.py",
    })
    return model


def decoder():
    # The "prediction network" remembers only the last token: its output is that token's
    # one-hot row (blank = start), shape (N, 3, 1). The two LSTM states pass through.
    table = np.zeros((len(TOKENS), len(TOKENS)), dtype=np.float32)
    table[BLANK, 0] = 1.0  # start
    table[0, 1] = 1.0      # after "hello"
    table[1, 2] = 1.0      # after "world"
    nodes = [
        helper.make_node("Gather", ["table", "targets"], ["picked"], axis=0),  # (N, 1, 3)
        helper.make_node("Transpose", ["picked"], ["outputs"], perm=[0, 2, 1]),
        helper.make_node("Identity", ["target_length"], ["prednet_lengths"]),
        helper.make_node("Identity", ["states.1"], ["states"]),
        helper.make_node("Identity", ["onnx::Slice_3"], ["162"]),
    ]
    state_shape = [PRED_RNN_LAYERS, "N", PRED_HIDDEN]
    graph = helper.make_graph(
        nodes,
        "tiny_decoder",
        [
            helper.make_tensor_value_info("targets", TensorProto.INT32, ["N", 1]),
            helper.make_tensor_value_info("target_length", TensorProto.INT32, ["N"]),
            helper.make_tensor_value_info("states.1", TensorProto.FLOAT, state_shape),
            helper.make_tensor_value_info("onnx::Slice_3", TensorProto.FLOAT, state_shape),
        ],
        [
            helper.make_tensor_value_info("outputs", TensorProto.FLOAT, ["N", len(TOKENS), 1]),
            helper.make_tensor_value_info("prednet_lengths", TensorProto.INT32, ["N"]),
            helper.make_tensor_value_info("states", TensorProto.FLOAT, state_shape),
            helper.make_tensor_value_info("162", TensorProto.FLOAT, state_shape),
        ],
        initializer=[numpy_helper.from_array(table, "table")],
    )
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])


def joiner(decoder_width=len(TOKENS)):
    # logits over [hello, world, <blk>, durations...]: a loud frame emits the token that
    # follows the decoder's state; a quiet frame or the end state gives blank. Duration 1.
    width = len(TOKENS) + len(DURATIONS)
    weights = np.zeros((len(TOKENS), width), dtype=np.float32)
    weights[0, 0] = 2.0  # start + loud -> hello
    weights[1, 1] = 2.0  # hello + loud -> world
    bias = np.zeros((width,), dtype=np.float32)
    bias[BLANK] = 1.0
    bias[len(TOKENS) + DURATIONS.index(1)] = 1.0
    nodes = [
        helper.make_node("Greater", ["encoder_outputs", "threshold"], ["loud_bool"]),
        helper.make_node("Cast", ["loud_bool"], ["loud"], to=TensorProto.FLOAT),  # (1, 1, 1)
        helper.make_node("Reshape", ["loud", "scalar_shape"], ["loud_s"]),
        helper.make_node("Reshape", ["decoder_outputs", "state_shape"], ["state"]),  # (1, 3)
        helper.make_node("Mul", ["state", "loud_s"], ["gated"]),
        helper.make_node("MatMul", ["gated", "weights"], ["mixed"]),
        helper.make_node("Add", ["mixed", "bias"], ["flat"]),
        helper.make_node("Reshape", ["flat", "out_shape"], ["outputs"]),
    ]
    graph = helper.make_graph(
        nodes,
        "tiny_joiner",
        [
            helper.make_tensor_value_info("encoder_outputs", TensorProto.FLOAT, [1, 1, 1]),
            helper.make_tensor_value_info("decoder_outputs", TensorProto.FLOAT, [1, decoder_width, 1]),
        ],
        [helper.make_tensor_value_info("outputs", TensorProto.FLOAT, [1, 1, 1, width])],
        initializer=[
            numpy_helper.from_array(np.array([ENERGY_THRESHOLD], dtype=np.float32), "threshold"),
            numpy_helper.from_array(np.array([1], dtype=np.int64), "scalar_shape"),
            numpy_helper.from_array(np.array([1, len(TOKENS)], dtype=np.int64), "state_shape"),
            numpy_helper.from_array(weights, "weights"),
            numpy_helper.from_array(bias, "bias"),
            numpy_helper.from_array(np.array([1, 1, 1, width], dtype=np.int64), "out_shape"),
        ],
    )
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "backend/tests/fixtures/tiny-model"
    os.makedirs(out, exist_ok=True)
    save(encoder(), os.path.join(out, "encoder.int8.onnx"))
    save(decoder(), os.path.join(out, "decoder.int8.onnx"))
    save(joiner(), os.path.join(out, "joiner.int8.onnx"))
    with open(os.path.join(out, "tokens.txt"), "w", encoding="utf-8") as f:
        for index, token in enumerate(TOKENS):
            f.write(f"{token} {index}\n")
    # A joiner that loads but does not fit the decoder: decoding then fails inside the runtime.
    save(joiner(decoder_width=len(TOKENS) + 1), os.path.join(out, "mismatched-joiner.onnx"))


if __name__ == "__main__":
    main()
