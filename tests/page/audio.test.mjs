// The channel model on its own: layouts, orders, circles, channels and their edits.
import { test } from "node:test";
import assert from "node:assert/strict";
import * as A from "../../web/lib/js/Audio.js";

const ids = (layout) => layout.channels.map((c) => c.getID()).join(" ");
const azimuths = (layout) => layout.channels.map((c) => c.getAzimuth());
const T = A.LayoutType, O = A.PathOrderType;

test("orders sort the layout's channels", () => {
    const cases = [
        [T._5_1, O.SMPTE, "L R C LFE Ls Rs"], [T._5_1, O.Film, "L C R Ls Rs LFE"], [T._5_1, O.DTS, "L R Ls Rs C LFE"],
        [T._7_1_4, O.Dolby, "L R C LFE Lss Rss Lsr Rsr Ltf Rtf Ltr Rtr"],
        [T._7_1_4, O.Film, "L C R Lss Rss Lsr Rsr LFE Ltf Rtf Ltr Rtr"],
        [T._9_1, O.LRC, "L R C LFE Lw Rw Lss Rss Lsr Rsr"], [T._9_1, O.LCR, "L C R Lss Rss Lsr Rsr LFE Lw Rw"],
        [T._4_0, O.LRC, "L R C S"], [T._4_0, O.LCR, "L C R S"],
        [T.Auro_4_1_2, undefined, "L R LFE Ls Rs HL HR"],
    ];
    for (const [type, order, expected] of cases)
        assert.equal(ids(new A.Layout({ type, order })), expected, `${A.getLayoutName(type)} ${A.getPathOrderName(order)}`);
    // The default order is the first compatible one; an incompatible order is dropped.
    assert.equal(new A.Layout(T._5_1).getOrder().type, O.SMPTE);
    const l = new A.Layout(T._6_1);
    l.setOrder(O.Dolby);
    assert.equal(l.order, null);
    assert.equal(l.getOrder().type, O.Unknown);
});

test("every layout with a low-frequency channel carries exactly one LFE, the others none", () => {
    const named = Object.entries(T).filter(([name]) => /^(_\d|Auro_)/.test(name) || name === "NHK_22_2");
    assert.ok(named.some(([n]) => n === "_7_1_4") && named.some(([n]) => n === "Auro_4_0_2"));
    for (const [name, type] of named) {
        const lfe = new A.Layout(type).channels.filter((c) => c.getID() === "LFE").length;
        const expected = name === "NHK_22_2" || /^(_|Auro_)\d+_1/.test(name) ? 1 : 0; // ".1" layouts
        assert.equal(lfe, expected, name);
        assert.equal(A.doesLayoutHaveLFE(type), expected === 1, name);
    }
});

test("generated circles", () => {
    const LR = T.Geometric_C_LR, LRC = T.Geometric_C_LRC;
    const cases = [
        [LR + 4, O.PW, [45, -45, 135, -135]], [LR + 4, O.CW, [45, -45, -135, 135]], [LR + 4, O.CCW, [45, 135, -135, -45]],
        [LR + 3, O.PW, [60, -60, -180]], [LRC + 4, O.PW, [90, -90, 0, -180]], [LRC + 5, O.PW, [72, -72, 0, 144, -144]],
    ];
    for (const [type, order, expected] of cases)
        assert.deepEqual(azimuths(new A.Layout({ type, order })), expected, `${A.getLayoutName(type)} ${A.getPathOrderName(order)}`);
    const withLFE = new A.Layout(T.Geometric_C_LR_LFE + 5);
    assert.equal(ids(withLFE), "1 2 3 4 LFE");
    assert.equal(A.getLayoutName(T.Geometric_C_LR_LFE + 5), "4.1 LR Circle");
    assert.equal(A.doesLayoutExist(T.Geometric_C_LR_LFE + 3), false);
    assert.equal(A.doesLayoutExist(T.Geometric_C_LR + 3), true);
    // Circles belong to no category, and neither does Mono.
    assert.equal(A.getLayoutCategory(LR + 4), null);
    assert.equal(A.getLayoutCategory(T.Mono), null);
    assert.equal(A.getLayoutCategory(T.Auro_4_0_2).name, "Auro");
});

test("lookups", () => {
    assert.equal(A.getPathOrderName(1), "SMPTE");
    for (const v of [0, 10, 12, 99]) assert.equal(A.getPathOrderName(v), v === 11 ? "Custom" : "Default");
    const defaults = { 1: T.Mono, 2: T.Stereo, 4: T.Geometric_C_LR + 4, 6: T._5_1, 12: T._7_1_4, 17: T.Geometric_C_LR + 17, 24: T.NHK_22_2, 32: T.Geometric_C_LR + 32 };
    for (const [n, type] of Object.entries(defaults)) assert.equal(A.getDefaultLayout(Number(n)), type, `${n} channels`);
    assert.equal(A.getLayoutSize(T._11_1_8), 20);
    assert.equal(A.getLayoutSize(12345), 0);
    assert.equal(A.getChannelID(A.ChannelType.Custom + 4), "5");
    assert.equal(A.getChannelName(A.ChannelType.CenterHeight), null);
    assert.equal(A.doesLayoutHaveLFE(T.Auro_5_1_4), true);
    assert.equal(A.doesLayoutHaveLFE(T._7_0_4), false);
});

// Sessions store a layout by its number: the numbers never change.
test("layout numbers are those sessions store", () => {
    const runs = [
        [0, "Unknown Mono StereoNarrow Stereo StereoWide _2_1 _2_0_S _3_0 _3_1 _4_0 _4_1 _5_0 _4_0_2_A _4_0_2_B _5_1 _6_0 "
            + "_4_1_2_A _4_1_2_B _5_0_2_A _5_0_2_B _6_1 _7_0 _4_0_4 _5_1_2_A _5_1_2_B _6_0_2_A _6_0_2_B _7_1 _8_0 _4_1_4 "
            + "_5_0_4 _6_1_2_A _6_1_2_B _7_0_2_A _7_0_2_B _8_1 _9_0 _5_1_4 _6_0_4 _7_1_2_A _7_1_2_B _9_1 _7_0_4 _9_0_2_A "
            + "_9_0_2_B _7_1_4 _9_1_2_A _9_1_2_B _7_0_6 _9_0_4 _7_1_6 _9_1_4 _9_0_6 _9_1_6 _11_0_8 _11_1_8"],
        [1000, "Auro_2_0_2 Auro_2_1_2 Auro_3_0_2 Auro_3_1_2 Auro_4_0_2 Auro_4_1_2 Auro_4_0_4 Auro_4_1_4 Auro_4_0_4_T "
            + "Auro_4_1_4_T Auro_4_0_5_T Auro_4_1_5_T Auro_5_0_2 Auro_5_1_2 Auro_5_0_4 Auro_5_1_4 Auro_5_0_4_T Auro_5_1_4_T "
            + "Auro_5_0_5 Auro_5_1_5 Auro_5_0_5_T Auro_5_1_5_T Auro_6_0_4 Auro_6_1_4 Auro_6_0_5_T Auro_6_1_5_T Auro_7_0_5 "
            + "Auro_7_1_5 Auro_7_0_2 Auro_7_1_2 Auro_7_0_4 Auro_7_1_4 Auro_7_0_5_T Auro_7_1_5_T"],
        [2000, "CNSMDP_11_1_4"], [3000, "ENSLouisLumiere_Room1"], [4000, "HEMGeneva_GD40 HEMGeneva_BS04"],
        [5000, "IRCAM_Studio1 IRCAM_Studio4 IRCAM_Vigie"], [6000, "VX_StudioA"], [7000, "NHK_22_2"],
    ];
    for (const [first, names] of runs)
        names.split(" ").forEach((name, k) => {
            assert.equal(T[name], first + k, name);
            if (first + k > 0) assert.ok(A.doesLayoutExist(first + k), name);
        });
    assert.deepEqual([T.Geometric_C_LR_LFE, T.Geometric_C_LRC_LFE, T.Geometric_C_LR, T.Geometric_C_LRC],
        [1000000, 2000000, 3000000, 4000000]);
});

test("channel positions, groups and gains", () => {
    const s = new A.Layout(T._2_0_S).findChannel(A.ChannelType.Surround);
    assert.equal(s.getAzimuth(), -180);
    const nhk = new A.Layout(T.NHK_22_2);
    for (const [type, az] of [[A.ChannelType.LFE, 45], [A.ChannelType.LFE2, -45]]) {
        const c = nhk.findChannel(type);
        assert.deepEqual([c.getAzimuth(), c.getElevation(), c.getGain(), c.getHighCutFrequency()], [az, -30, 10, 120]);
    }
    const room = new A.Layout(T.ENSLouisLumiere_Room1);
    assert.equal(room.getChannel(0).getGroup(), A.ChannelGroupType.Top);
    assert.equal(room.getChannel(16).getGroup(), A.ChannelGroupType.Bottom);
    assert.equal(new A.Channel({ type: A.ChannelType.Custom, azimuth: 80 }).getGroup(), A.ChannelGroupType.Surround);
    const cnsmdp = new A.Layout(T.CNSMDP_11_1_4);
    assert.equal(cnsmdp.getChannel(4).getID(), "WL");
    assert.equal(cnsmdp.getChannel(4).getAzimuth(), 60);

    const c = new A.Channel(A.ChannelType.Left);
    c.setLinearGain(0);
    assert.equal(c.getGain(), -Infinity);
    assert.equal(c.getLinearGain(), 0);
    c.setLinearGain(1);
    c.changeGain(30);
    assert.equal(c.getGain(), 24);
    const lfe = new A.Channel(A.ChannelType.LFE);
    lfe.changeHighCutFrequency(100);
    assert.equal(lfe.getHighCutFrequency(), 200);
    // Constructed elevations are clamped, azimuths wrapped.
    const p = new A.Channel({ type: A.ChannelType.Custom, azimuth: 190, elevation: -60 });
    assert.deepEqual([p.getAzimuth(), p.getElevation()], [-170, -45]);
});

test("a linked channel never crosses the median plane", () => {
    const cases = [[10, -20, 0], [170, 20, 180], [-10, 25, 0], [30, -5, 25], [100, 5.9, 105], [100, "x", 100]];
    for (const [from, offset, expected] of cases) {
        const c = new A.Channel({ type: A.ChannelType.Left, azimuth: from });
        c.setSiblingIndex(1);
        c.getCoordinates().changeAzimuth(offset);
        assert.equal(c.getAzimuth(), expected, `${from} ${offset}`);
    }
    const free = new A.Channel({ type: A.ChannelType.Left, azimuth: 10 });
    free.getCoordinates().changeAzimuth(-20);
    assert.equal(free.getAzimuth(), -10);
});

test("custom orders, moves and the recorded order", () => {
    const l = new A.Layout(T._5_1);
    const custom = new A.PathOrder(O.Custom);
    l.setOrder(custom);
    assert.equal(ids(l), "L R C LFE Ls Rs");
    assert.deepEqual(l.channels.map((c) => c.getSiblingIndex()), [1, 0, null, null, 5, 4]);

    // Types missing from the list come first, in their own sequence.
    const sixOne = new A.Layout(T._6_1);
    const dolbyList = new A.PathOrder(O.Custom);
    dolbyList.channelTypes = new A.PathOrder(O.Dolby).channelTypes;
    sixOne.setOrder(dolbyList);
    assert.equal(ids(sixOne), "S L R C LFE Ls Rs");

    // Moves during one drag start from the recorded sequence.
    const m = new A.Layout(T._5_1);
    m.moveChannel({ src: 0, dst: 2 });
    assert.equal(ids(m), "R C L LFE Ls Rs");
    m.moveChannel({ src: 0, dst: 3 });
    assert.equal(ids(m), "R C LFE L Ls Rs");
    assert.deepEqual([m.getChannel(3).getSiblingIndex(), m.getChannel(0).getSiblingIndex()], [0, 3]);
    assert.equal(m.storeDefaultOrder(), true);
    assert.equal(m.storeDefaultOrder(), false);
});
