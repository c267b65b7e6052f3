// Loudspeaker formats: channel types, channel groups, layouts, channel orders and
// the polar position of a loudspeaker. Angles are in degrees; azimuth 0 is straight
// ahead and positive azimuths lie to the listener's left; elevation is positive
// upwards. Gains are kept in dB and exchanged as linear factors; high-cut
// frequencies are in Hz (-1 for none).

// [constant, ID, long name, azimuth, elevation, group, sibling ID]
const CHANNEL_TYPES = [
    null, // Unknown
    ["Left", "L", "Left", 30, 0, 1, "R"],
    ["Right", "R", "Right", -30, 0, 1, "L"],
    ["Center", "C", "Center", 0, 0, 1, null],
    ["LFE", "LFE", "LFE", 0, -15, 2, null],
    ["LFE2", "LFE2", "LFE (2nd)", 0, 0, 2, null],
    ["LeftCenter", "Lc", "Left Center", 15, 0, 1, "Rc"],
    ["RightCenter", "Rc", "Right Center", -15, 0, 1, "Lc"],
    ["LeftScreen", "Lsc", "Left Screen", 15, 0, 1, "Rsc"],
    ["RightScreen", "Rsc", "Right Screen", -15, 0, 1, "Lsc"],
    ["LeftWide", "Lw", "Left Wide", 60, 0, 1, "Rw"],
    ["RightWide", "Rw", "Right Wide", -60, 0, 1, "Lw"],
    ["Surround", "S", "Surround", 180, 0, 3, null],
    ["LeftSurround", "Ls", "Left Surround", 110, 0, 3, "Rs"],
    ["RightSurround", "Rs", "Right Surround", -110, 0, 3, "Ls"],
    ["LeftSurround1", "Ls1", "Left Surround 1", 75, 0, 3, "Rs1"],
    ["RightSurround1", "Rs1", "Right Surround 1", -75, 0, 3, "Ls1"],
    ["LeftSurround2", "Ls2", "Left Surround 2", 105, 0, 3, "Rs2"],
    ["RightSurround2", "Rs2", "Right Surround 2", -105, 0, 3, "Ls2"],
    ["LeftSurroundSide", "Lss", "Left Surround Side", 90, 0, 3, "Rss"],
    ["RightSurroundSide", "Rss", "Right Surround Side", -90, 0, 3, "Lss"],
    ["LeftSurroundRear", "Lsr", "Left Surround Rear", 135, 0, 3, "Rsr"],
    ["RightSurroundRear", "Rsr", "Right Surround Rear", -135, 0, 3, "Lsr"],
    ["LeftSurroundRear1", "Lsr1", "Left Surround Rear 1", 120, 0, 3, "Rsr1"],
    ["RightSurroundRear1", "Rsr1", "Right Surround Rear 1", -120, 0, 3, "Lsr1"],
    ["LeftSurroundRear2", "Lsr2", "Left Surround Rear 2", 145, 0, 3, "Rsr2"],
    ["RightSurroundRear2", "Rsr2", "Right Surround Rear 2", -145, 0, 3, "Lsr2"],
    ["LeftCenterSurround", "Lcs", "Left Center Surround", 165, 0, 3, "Rcs"],
    ["RightCenterSurround", "Rcs", "Right Center Surround", -165, 0, 3, "Lcs"],
    ["LeftTopFront", "Ltf", "Left Top Front", 45, 45, 4, "Rtf"],
    ["CenterTopFront", "Ctf", "Center Top Front", 0, 45, 4, null],
    ["RightTopFront", "Rtf", "Right Top Front", -45, 45, 4, "Ltf"],
    ["LeftTopSide", "Lts", "Left Top Side", 90, 45, 4, "Rts"],
    ["RightTopSide", "Rts", "Right Top Side", -90, 45, 4, "Lts"],
    ["LeftTopMiddle", "Ltm", "Left Top Middle", 90, 45, 4, "Rtm"],
    ["CenterTopMiddle", "Ctm", "Center Top Middle", 0, 90, 4, null],
    ["RightTopMiddle", "Rtm", "Right Top Middle", -90, 45, 4, "Ltm"],
    ["LeftTopRear", "Ltr", "Left Top Rear", 135, 45, 4, "Rtr"],
    ["CenterTopRear", "Ctr", "Center Top Rear", 180, 45, 4, null],
    ["RightTopRear", "Rtr", "Right Top Rear", -135, 45, 4, "Ltr"],
    ["LeftOverheadFront", "Lof", "Left Overhead Front", 45, 45, 4, "Rof"],
    ["RightOverheadFront", "Rof", "Right Overhead Front", -45, 45, 4, "Lof"],
    ["LeftOverheadRear", "Lor", "Left Overhead Rear", 135, 45, 4, "Ror"],
    ["RightOverheadRear", "Ror", "Right Overhead Rear", -135, 45, 4, "Lor"],
    ["LeftBack", "Lb", "Left Back", 150, 0, 3, "Rb"],
    ["RightBack", "Rb", "Right Back", -150, 0, 3, "Lb"],
    ["HeightLeft", "HL", "Height Left", 30, 30, 4, "HR"],
    ["HeightCenter", "HC", "Height Center", 0, 30, 4, null],
    ["HeightRight", "HR", "Height Right", -30, 30, 4, "HL"],
    ["HeightLeftSurround", "HLs", "Height Left Surround", 110, 30, 4, "HRs"],
    ["HeightRightSurround", "HRs", "Height Right Surround", -110, 30, 4, "HLs"],
    ["Top", "T", "Top", 0, 90, 4, null],
    ["CenterHeight", "Ch", null, 0, 0, 1, null],
    ["CenterTop", "Ct", null, 0, 0, 4, null],
    ["SurroundHeight", "Sh", null, 0, 0, 3, null],
    ["FrontLeft", "FL", "Front Left", 30, 0, 1, "FR"],
    ["FrontRight", "FR", "Front Right", -30, 0, 1, "FL"],
    ["FrontCenter", "FC", "Front Center", 0, 0, 1, null],
    ["BackLeft", "BL", "Back Left", 135, 0, 3, "BR"],
    ["BackRight", "BR", "Back Right", -135, 0, 3, "BL"],
    ["FrontLeftCenter", "FLc", "Front Left Center", 15, 0, 1, "FRc"],
    ["FrontRightCenter", "FRc", "Front Right Center", -15, 0, 1, "FLc"],
    ["BackCenter", "BC", "Back Center", 180, 0, 3, null],
    ["SideLeft", "SiL", "Side Left", 90, 0, 3, "SiR"],
    ["SideRight", "SiR", "Side Right", -90, 0, 3, "SiL"],
    ["TopFrontLeft", "TpFL", "Top Front Left", 30, 45, 4, "TpFR"],
    ["TopFrontRight", "TpFR", "Top Front Right", -30, 45, 4, "TpFL"],
    ["TopFrontCenter", "TpFC", "Top Front Center", 0, 45, 4, null],
    ["TopCenter", "TpC", "Top Center", 0, 90, 4, null],
    ["TopBackLeft", "TpBL", "Top Back Left", 135, 45, 4, "TpBR"],
    ["TopBackRight", "TpBR", "Top Back Right", -135, 45, 4, "TpBL"],
    ["TopSideLeft", "TpSiL", "Top Side Left", 90, 45, 4, "TpSiR"],
    ["TopSideRight", "TpSiR", "Top Side Right", -90, 45, 4, "TpSiL"],
    ["TopBackCenter", "TpBC", "Top Back Center", 180, 45, 4, null],
    ["BottomFrontCenter", "BtFC", "Bottom Front Center", 0, -30, 5, null],
    ["BottomFrontLeft", "BtFL", "Bottom Front Left", 30, -30, 5, "BtFR"],
    ["BottomFrontRight", "BtFR", "Bottom Front Right", -30, -30, 5, "BtFL"],
];

// value: [constant, name, compatible orders, channels]; channels are "ID", "ID(az/el)", "Label=ID(az/el)" or numbered loudspeakers "k(az/el)"
const LAYOUTS = {
    1: ["Mono", "Mono", "Default", "C"],
    2: ["StereoNarrow", "Stereo Narrow", "Default", "Lc Rc"],
    3: ["Stereo", "Stereo", "Default", "L R"],
    4: ["StereoWide", "Stereo Wide", "Default", "Lw Rw"],
    5: ["_2_1", "2.1", "Default", "L R LFE"],
    6: ["_2_0_S", "2.0+S", "Default", "L R S"],
    7: ["_3_0", "3.0", "SMPTE Film", "L R C"],
    8: ["_3_1", "3.1", "SMPTE Film", "L R C LFE"],
    9: ["_4_0", "4.0", "LRC LCR", "L R C S"],
    10: ["_4_1", "4.1", "Default", "L R C S LFE"],
    11: ["_5_0", "5.0", "SMPTE Film DTS", "L C R Ls Rs"],
    12: ["_4_0_2_A", "4.0.2 A", "Default", "L R Ls(135/0) Rs(-135/0) Ltm Rtm"],
    13: ["_4_0_2_B", "4.0.2 B", "Default", "L R Ls(135/0) Rs(-135/0) Ltf Rtf"],
    14: ["_5_1", "5.1", "SMPTE Film DTS", "L C R Ls Rs LFE"],
    15: ["_6_0", "6.0", "LRC LCR", "L C R Ls Rs S"],
    16: ["_4_1_2_A", "4.1.2 A", "Default", "L R Ls(135/0) Rs(-135/0) LFE Ltm Rtm"],
    17: ["_4_1_2_B", "4.1.2 B", "Default", "L R Ls(135/0) Rs(-135/0) LFE Ltf Rtf"],
    18: ["_5_0_2_A", "5.0.2 A", "Dolby Film", "L R C Ls Rs Ltm Rtm"],
    19: ["_5_0_2_B", "5.0.2 B", "Dolby Film", "L R C Ls Rs Ltf Rtf"],
    20: ["_6_1", "6.1", "SMPTE Film", "L C R Ls Rs S LFE"],
    21: ["_7_0", "7.0", "SMPTE Film", "L C R Lss Rss Lsr Rsr"],
    22: ["_4_0_4", "4.0.4", "Default", "L R Ls(135/0) Rs(-135/0) Ltf Rtf Ltr Rtr"],
    23: ["_5_1_2_A", "5.1.2 A", "Dolby Film", "L R C Ls Rs Ltm Rtm LFE"],
    24: ["_5_1_2_B", "5.1.2 B", "Dolby Film", "L R C Ls Rs Ltf Rtf LFE"],
    25: ["_6_0_2_A", "6.0.2 A", "Default", "L R Lss Rss Lsr(150/0) Rsr(-150/0) Ltm Rtm"],
    26: ["_6_0_2_B", "6.0.2 B", "Default", "L R Lss Rss Lsr(150/0) Rsr(-150/0) Ltf Rtf"],
    27: ["_7_1", "7.1", "SMPTE Film", "L C R Lss Rss Lsr Rsr LFE"],
    28: ["_8_0", "8.0", "SMPTE Film", "L C R Lss Rss Lsr Rsr S"],
    29: ["_4_1_4", "4.1.4", "Default", "L R Ls(135/0) Rs(-135/0) Ltf Rtf Ltr Rtr LFE"],
    30: ["_5_0_4", "5.0.4", "Dolby Film", "L R C Ls Rs Ltf Rtf Ltr Rtr"],
    31: ["_6_1_2_A", "6.1.2 A", "Default", "L R Lss Rss Lsr(150/0) Rsr(-150/0) Ltm Rtm LFE"],
    32: ["_6_1_2_B", "6.1.2 B", "Default", "L R Lss Rss Lsr(150/0) Rsr(-150/0) Ltf Rtf LFE"],
    33: ["_7_0_2_A", "7.0.2 A", "Dolby Film", "L C R Lss Rss Lsr(150/0) Rsr(-150/0) Lts Rts"],
    34: ["_7_0_2_B", "7.0.2 B", "Dolby Film", "L C R Lss Rss Lsr(150/0) Rsr(-150/0) Ltf Rtf"],
    35: ["_8_1", "8.1", "SMPTE Film", "L C R Lss Rss Lsr Rsr S LFE"],
    36: ["_9_0", "9.0", "Dolby Film LRC LCR", "L C R Lw Rw Lss Rss Lsr Rsr"],
    37: ["_5_1_4", "5.1.4", "Dolby Film", "L R C Ls Rs Ltf Rtf Ltr Rtr LFE"],
    38: ["_6_0_4", "6.0.4", "Default", "L R Lss Rss Lsr(150/0) Rsr(-150/0) Ltf Rtf Ltr Rtr"],
    39: ["_7_1_2_A", "7.1.2 A", "Dolby Film", "L C R Lss Rss Lsr(150/0) Rsr(-150/0) Lts Rts LFE"],
    40: ["_7_1_2_B", "7.1.2 B", "Dolby Film", "L C R Lss Rss Lsr(150/0) Rsr(-150/0) Ltf Rtf LFE"],
    41: ["_9_1", "9.1", "Dolby Film LRC LCR", "L C R Lw Rw Lss Rss Lsr Rsr LFE"],
    42: ["_7_0_4", "7.0.4", "Dolby Film", "L R C Lss Rss Lsr Rsr Ltf Rtf Ltr Rtr"],
    43: ["_9_0_2_A", "9.0.2 A", "Dolby Film LRC LCR", "L R C Lw Rw Lss Rss Lsr Rsr Ltm Rtm"],
    44: ["_9_0_2_B", "9.0.2 B", "Dolby Film LRC LCR", "L R C Lw Rw Lss Rss Lsr Rsr Ltf Rtf"],
    45: ["_7_1_4", "7.1.4", "Dolby Film", "L R C Lss Rss Lsr Rsr Ltf Rtf Ltr Rtr LFE"],
    46: ["_9_1_2_A", "9.1.2 A", "Dolby Film", "L R C Lw Rw Lss Rss Lsr Rsr Ltm Rtm LFE"],
    47: ["_9_1_2_B", "9.1.2 B", "Dolby Film", "L R C Lw Rw Lss Rss Lsr Rsr Ltf Rtf LFE"],
    48: ["_7_0_6", "7.0.6", "Dolby Film", "L R C Lss Rss Lsr Rsr Ltf Rtf Ltm Rtm Ltr Rtr"],
    49: ["_9_0_4", "9.0.4", "Dolby Film LRC LCR", "L R C Lss Rss Lsr Rsr Lw Rw Ltf Rtf Ltr Rtr"],
    50: ["_7_1_6", "7.1.6", "Dolby Film", "L R C Lss Rss Lsr Rsr Ltf Rtf Ltm Rtm Ltr Rtr LFE"],
    51: ["_9_1_4", "9.1.4", "Dolby Film LRC LCR", "L R C Lss Rss Lsr Rsr Lw Rw Ltf Rtf Ltr Rtr LFE"],
    52: ["_9_0_6", "9.0.6", "Dolby Film", "L R C Lss Rss Lsr Rsr Lw Rw Ltf Rtf Ltm Rtm Ltr Rtr"],
    53: ["_9_1_6", "9.1.6", "Dolby Film", "L R C Lss Rss Lsr Rsr Lw Rw Ltf Rtf Ltm Rtm Ltr Rtr LFE"],
    54: ["_11_0_8", "11.0.8", "Dolby Film", "L R C Lss Rss Lsr(150/0) Rsr(-150/0) Lw Rw Lsr1 Rsr1 Ltf(30/30) Rtf(-30/30) Lof Rof Lor Ror Ltr(150/30) Rtr(-150/30)"],
    55: ["_11_1_8", "11.1.8", "Dolby Film", "L R C Lss Rss Lsr(150/0) Rsr(-150/0) Lw Rw Lsr1 Rsr1 Ltf(30/30) Rtf(-30/30) Lof Rof Lor Ror Ltr(150/30) Rtr(-150/30) LFE"],
    1000: ["Auro_2_0_2", "2.0+2H", "Default", "L R HL HR"],
    1001: ["Auro_2_1_2", "2.1+2H", "Default", "L R LFE HL HR"],
    1002: ["Auro_3_0_2", "3.0+2H", "Default", "L R C HL HR"],
    1003: ["Auro_3_1_2", "3.1+2H", "Default", "L R C LFE HL HR"],
    1004: ["Auro_4_0_2", "222", "Default", "L R Ls Rs HL HR"],
    1005: ["Auro_4_1_2", "222", "Default", "L R LFE Ls Rs HL HR"],
    1006: ["Auro_4_0_4", "8.0", "Default", "L R Ls Rs HL HR HLs HRs"],
    1007: ["Auro_4_1_4", "8.1", "Default", "L R LFE Ls Rs HL HR HLs HRs"],
    1008: ["Auro_4_0_4_T", "10.0 -C", "Default", "L R Ls Rs HL HR T HLs HRs"],
    1009: ["Auro_4_1_4_T", "10.1 -C", "Default", "L R LFE Ls Rs HL HR T HLs HRs"],
    1010: ["Auro_4_0_5_T", "11.0 -C", "Default", "L R Ls Rs HL HR HC T HLs HRs"],
    1011: ["Auro_4_1_5_T", "11.1 -C", "Default", "L R LFE Ls Rs HL HR HC T HLs HRs"],
    1012: ["Auro_5_0_2", "5.0+2H", "Default", "L R C Ls Rs HL HR"],
    1013: ["Auro_5_1_2", "5.1+2H", "Default", "L R C LFE Ls Rs HL HR"],
    1014: ["Auro_5_0_4", "9.0", "Default", "L R C Ls Rs HL HR HLs HRs"],
    1015: ["Auro_5_1_4", "9.1", "Default", "L R C LFE Ls Rs HL HR HLs HRs"],
    1016: ["Auro_5_0_4_T", "10.0", "Default", "L R C Ls Rs HL HR T HLs HRs"],
    1017: ["Auro_5_1_4_T", "10.1", "Default", "L R C LFE Ls Rs HL HR T HLs HRs"],
    1018: ["Auro_5_0_5", "11.0 -T", "Default", "L R C Ls Rs HL HR HC HLs HRs"],
    1019: ["Auro_5_1_5", "11.1 -T", "Default", "L R C LFE Ls Rs HL HR HC HLs HRs"],
    1020: ["Auro_5_0_5_T", "11.0", "Default", "L R C Ls Rs HL HR HC T HLs HRs"],
    1021: ["Auro_5_1_5_T", "11.1", "Default", "L R C LFE Ls Rs HL HR HC T HLs HRs"],
    1022: ["Auro_6_0_4", "7.0+4H -C", "Default", "L R Ls(90/0) Rs(-90/0) Lb Rb HL HR HLs HRs"],
    1023: ["Auro_6_1_4", "7.1+4H -C", "Default", "L R LFE Ls(90/0) Rs(-90/0) Lb Rb HL HR HLs HRs"],
    1024: ["Auro_6_0_5_T", "13.0 -C", "Default", "L R Ls(90/0) Rs(-90/0) Lb Rb HL HR HC T HLs HRs"],
    1025: ["Auro_6_1_5_T", "13.1 -C", "Default", "L R LFE Ls(90/0) Rs(-90/0) Lb Rb HL HR HC T HLs HRs"],
    1026: ["Auro_7_0_5", "13.0 -T", "Default", "L R C Ls(90/0) Rs(-90/0) Lb Rb HL HR HC HLs HRs"],
    1027: ["Auro_7_1_5", "13.1 -T", "Default", "L R C LFE Ls(90/0) Rs(-90/0) Lb Rb HL HR HC HLs HRs"],
    1028: ["Auro_7_0_2", "7.0+2H", "Default", "L R C Ls(90/0) Rs(-90/0) Lb Rb HL HR"],
    1029: ["Auro_7_1_2", "7.1+2H", "Default", "L R C LFE Ls(90/0) Rs(-90/0) Lb Rb HL HR"],
    1030: ["Auro_7_0_4", "7.0+4H", "Default", "L R C Ls(90/0) Rs(-90/0) Lb Rb HL HR HLs HRs"],
    1031: ["Auro_7_1_4", "7.1+4H", "Default", "L R C LFE Ls(90/0) Rs(-90/0) Lb Rb HL HR HLs HRs"],
    1032: ["Auro_7_0_5_T", "13.0", "Default", "L R C Ls(90/0) Rs(-90/0) Lb Rb HL HR HC T HLs HRs"],
    1033: ["Auro_7_1_5_T", "13.1", "Default", "L R C LFE Ls(90/0) Rs(-90/0) Lb Rb HL HR HC T HLs HRs"],
    2000: ["CNSMDP_11_1_4", "11.1.4", "Default", "L R C LFE WL=Lw(60/0) WR=Rw(-60/0) SL=Lss SR=Rss LS=Ls(135/0) RS=Rs(-135/0) TR=Ltf TL=Rtf LC=Lc RC=Rc TRL=Ltr TRR=Rtr"],
    3000: ["ENSLouisLumiere_Room1", "Multichannel Room", "Default", "1(-90/90) 2(120/44) 3(180/44) 4(-120/44) 5(-60/44) 6(0/44) 7(60/44) 8(110/7) 9(150/7) 10(-170/7) 11(-130/7) 12(-90/7) 13(-50/7) 14(-10/7) 15(30/7) 16(70/7) 17(130/-26) 18(170/-26) 19(-150/-26) 20(-110/-26) 21(-70/-26) 22(-30/-26) 23(10/-26) 24(50/-26) 25(90/-26)"],
    4000: ["HEMGeneva_GD40", "GD40", "Default", "1(28/10) 2(-28/10) 3(67/10) 4(-66/10) 5(114/11) 6(-113/11) 7(157/11) 8(-158/11) 9(45/32) 10(-45/30) 11(88/33) 12(-91/28) 13(134/33) 14(-136/34) 15(-2/32) 16(178/33) 17(80/58) 18(-100/56) 19(-10/63) 20(-170/63) 21(60/-10) 22(-60/-9) 23(124/-10) 24(-124/-9) 25(0/-12) 26(-180/-12) 27(50/-20) 28(-48/-20) 29(-132/-20) 30(131/-20)"],
    4001: ["HEMGeneva_BS04", "BS04", "Default", "1(30/0) 2(-30/0) 3(45/0) 4(-45/0) 5(90/0) 6(-90/0) 7(135/0) 8(-135/0) 9(0/0) 10(-180/0) 11(60/35) 12(-60/35) 13(120/35) 14(-120/35) 15(0/35) 16(-180/35) 17(45/72) 18(-45/72) 19(135/72) 20(-135/72) 21(60/-20) 22(-60/-20) 23(124/-20) 24(-124/-20) 25(0/-17) 26(-180/-19)"],
    5000: ["IRCAM_Studio1", "Studios 1 & 2", "Default", "1(0/-5) 2(-40/-5) 3(-80/-5) 4(-120/-5) 5(-160/-5) 6(160/-5) 7(120/-5) 8(80/-5) 9(40/-5) 10(-20/26) 11(-60/26) 12(-100/26) 13(-140/26) 14(180/26) 15(140/26) 16(100/26) 17(60/26) 18(20/26) 19(0/57) 20(-72/57) 21(-144/57) 22(144/57) 23(72/57) 24(90/90)"],
    5001: ["IRCAM_Studio4", "Studio 4", "Default", "1(0/0) 2(-47/0) 3(-83/0) 4(-117/0) 5(-157/0) 6(158/0) 7(117/0) 8(84/0) 9(45/0) 10(-20/32) 11(-63/31) 12(-100/31) 13(-138/31) 14(180/31) 15(141/31) 16(102/31) 17(60/31) 18(20/32) 19(0/60) 20(-71/58) 21(-134/58) 22(135/59) 23(71/59) 24(90/90)"],
    5002: ["IRCAM_Vigie", "Vigie", "Default", "1(25/0) 2(0/0) 3(-23/0) 4(-38/0) 5(-77/0) 6(-117/0) 7(-150/0) 8(151/0) 9(117/0) 10(78/0) 11(40/0) 12(15/21) 13(-15/21) 14(-54/25) 15(-100/29) 16(-136/22) 17(180/28) 18(138/22) 19(100/30) 20(53/25) 21(9/57) 22(-70/62) 23(-130/61) 24(124/58) 25(70/63) 26(90/84)"],
    6000: ["VX_StudioA", "Studio A", "Default", "L R C LFE Lss Rss Lsr(150/0) Rsr(-150/0) Ltf Rtf Ltr Rtr Ch(0/22.5) Ct(0/90) Sh(180/22.5)"],
    7000: ["NHK_22_2", "22.2", "Default", "FL FR FC LFE(45/-30) BL BR FLc FRc BC LFE2(-45/-30) SiL SiR TpFL TpFR TpFC TpC TpBL TpBR TpSiL TpSiR TpBC BtFC BtFL BtFR"],
};

//==============================================================================
// Channel types

export const ChannelType = { Unknown: 0 };
CHANNEL_TYPES.forEach((t, i) => { if (t) ChannelType[t[0]] = i; });
ChannelType.NumChannels = 77;
ChannelType.Custom = 78;

const CHANNEL_TYPE_BY_ID = {};
CHANNEL_TYPES.forEach((t, i) => { if (t) CHANNEL_TYPE_BY_ID[t[1]] = i; });

export const ChannelGroupType = {
    Unknown: 0, Front: 1, LFE: 2, Surround: 3, Top: 4, Bottom: 5, NumChannelGroups: 6, Custom: 100,
};
const GROUP_IDS = [null, "Frt", "LFE", "Srd", "Top", "Btm"];
const GROUP_NAMES = [null, "Front", "LFE", "Surround", "Top", "Bottom"];

const isNumbered = (type) => Number(type) >= ChannelType.Custom;
const typeRecord = (type) => CHANNEL_TYPES[Number(type)] || null;

export function getChannelID(type) {
    if (isNumbered(type)) return String(Number(type) - ChannelType.Custom + 1);
    const t = typeRecord(type);
    return t ? t[1] : null;
}

export function getChannelName(type) {
    if (isNumbered(type)) return String(Number(type) - ChannelType.Custom + 1);
    const t = typeRecord(type);
    return t ? t[2] : null;
}

export function getChannelGroupID(group) { return GROUP_IDS[Number(group)] ?? null; }
export function getChannelGroupName(group) { return GROUP_NAMES[Number(group)] ?? null; }

export function getDefaultChannelGain(type) {
    const t = Number(type);
    return t === ChannelType.LFE || t === ChannelType.LFE2 ? 10 : 0;
}

const getDefaultChannelGroup = (type) => { const t = typeRecord(type); return t ? t[5] : undefined; };
const getDefaultSiblingType = (type) => {
    const t = typeRecord(type);
    return t && t[6] !== null ? CHANNEL_TYPE_BY_ID[t[6]] : null;
};

//==============================================================================

export class BaseObject {
    constructor(data = {}) {
        this.type = data.type ?? 0;
        this.name = data.name ?? "";
    }
    is(type) { return this.type === type; }
    getType() { return this.type; }
}

const wrapAzimuth = (a) => ((((a + 180) % 360) + 360) % 360) - 180;
const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));

export class PolarCoordinates {
    constructor(data = {}) {
        this.azimuth = wrapAzimuth(Number(data.azimuth) || 0);
        this.elevation = clamp(Number(data.elevation) || 0, -45, 90);
        this.radius = data.radius ?? 1;
    }
    clampAzimuth() { this.azimuth = wrapAzimuth(this.azimuth); }
    clampElevation() { this.elevation = clamp(this.elevation, -45, 90); }
    changeAzimuth(offset) {
        offset = Math.trunc(offset);
        if (Number.isNaN(offset)) return;
        let a = wrapAzimuth(this.azimuth + offset);
        // A linked loudspeaker stays on its own side of the median plane.
        if (this.sign && this.sign * a < 0)
            a = Math.abs(a) < 90 ? 0 : this.sign * 180;
        this.azimuth = a;
    }
    changeElevation(offset) {
        offset = Math.trunc(offset);
        if (Number.isNaN(offset)) return;
        this.elevation = clamp(this.elevation + offset, -45, 90);
    }
    lockSign() {
        const s = Math.sign(this.azimuth);
        if (s) this.sign = s; else delete this.sign;
    }
    unlockSign() { delete this.sign; }
}

export class Channel extends BaseObject {
    constructor(data) {
        if (typeof data !== "object" || data === null) data = { type: Number(data) };
        super(data);
        if (data.azimuth !== undefined || data.elevation !== undefined)
            this.coordinates = new PolarCoordinates({ azimuth: data.azimuth, elevation: data.elevation });
        else if (data.coordinates)
            this.coordinates = new PolarCoordinates(data.coordinates);
        else {
            const t = typeRecord(this.type);
            this.coordinates = new PolarCoordinates(t ? { azimuth: t[3], elevation: t[4] } : {});
        }
        this.sibling = { type: getDefaultSiblingType(this.type), index: null };
        this.group = data.group || getDefaultChannelGroup(this.type);
        this.gain = data.gain ? data.gain : getDefaultChannelGain(this.type);
        if (!this.group) {
            const { azimuth, elevation } = this.coordinates;
            if (elevation > 15) this.group = ChannelGroupType.Top;
            else if (elevation < -15) this.group = ChannelGroupType.Bottom;
            else this.group = Math.abs(azimuth) < 75 ? ChannelGroupType.Front : ChannelGroupType.Surround;
        }
        this.highCutFrequency = this.group === ChannelGroupType.LFE ? 120 : -1;
    }
    getID() { return this.name ? this.name : getChannelID(this.type); }
    getName() { return this.name ? this.name : getChannelName(this.type); }
    getGroup() { return this.group; }
    isLFE() { return this.group === ChannelGroupType.LFE; }
    getCoordinates() { return this.coordinates; }
    getAzimuth() { return this.coordinates.azimuth; }
    getElevation() { return this.coordinates.elevation; }
    setAzimuth(a) { this.coordinates.azimuth = a; }
    getHighCutFrequency() { return this.highCutFrequency; }
    changeHighCutFrequency(offset) { this.highCutFrequency = clamp(this.highCutFrequency + offset, 50, 200); }
    getGain() { return this.gain; }
    changeGain(offset) { this.gain = clamp(this.gain + offset, -24, 24); }
    getLinearGain() { return Math.pow(10, this.gain / 20); }
    setLinearGain(factor) { this.gain = 20 * Math.log10(factor); }
    hasDefaultSibling() { return this.sibling.type !== null && this.sibling.type !== undefined; }
    isDefaultSibling(channel) { return this.hasDefaultSibling() && channel.type === this.sibling.type; }
    hasSiblingIndex() { return this.sibling.index !== null; }
    getSiblingIndex() { return this.sibling.index; }
    setSiblingIndex(index) {
        if (typeof index === "number" && index >= 0) {
            this.sibling.index = index;
            this.coordinates.lockSign();
        } else {
            this.sibling.index = null;
            this.coordinates.unlockSign();
        }
    }
}

//==============================================================================
// Channel orders

export const PathOrderType = {
    Unknown: 0, SMPTE: 1, ITU: 1, Dolby: 2, Film: 3, DTS: 4, LRC: 5, LCR: 6, PW: 7, CW: 8, CCW: 9,
    NumPathOrders: 10, Custom: 11,
};
const PATH_ORDER_NAMES = { 1: "SMPTE", 2: "Dolby", 3: "Film", 4: "DTS", 5: "LRC", 6: "LCR", 7: "PW", 8: "CW", 9: "CCW", 11: "Custom" };

export function getPathOrderName(type) { return PATH_ORDER_NAMES[Number(type)] ?? "Default"; }

const PATH_ORDER_SEQUENCES = {
    [PathOrderType.DTS]: "L R Ls Rs C LFE",
    [PathOrderType.SMPTE]: "L R Lc Rc Lw Rw C LFE S Ls Rs Lss Rss Lsr Rsr Lts Rts",
    [PathOrderType.Film]: "L C R Lw Rw Ls Rs S Lss Rss Lsr Rsr Lsr1 Rsr1 Lsr2 Rsr2 LFE Ltf Rtf Lts Rts Ltm Rtm Lof Rof Lor Ror Ltr Rtr",
    [PathOrderType.Dolby]: "L R C LFE Ls Rs Lss Rss Lsr Rsr Lsr1 Rsr1 Lsr2 Rsr2 Lw Rw Ltf Rtf Lts Rts Ltm Rtm Lof Rof Lor Ror Ltr Rtr",
    [PathOrderType.LRC]: "L R C LFE Lw Rw Ls Rs S Lss Rss Lsr Rsr Ltf Rtf Ltm Rtm Ltr Rtr",
    [PathOrderType.LCR]: "L C R Ls Rs S Lss Rss Lsr Rsr LFE Lw Rw Ltf Rtf Ltm Rtm Ltr Rtr",
};

export class PathOrder extends BaseObject {
    constructor(type = PathOrderType.Unknown) {
        super({ type: Number(type) || 0 });
        const seq = PATH_ORDER_SEQUENCES[this.type];
        this.channelTypes = seq ? seq.split(" ").map((id) => CHANNEL_TYPE_BY_ID[id]) : [];
    }
    getName() { return getPathOrderName(this.type); }
    isDefault() { return this.type === PathOrderType.Unknown; }
    isCustom() { return this.type >= PathOrderType.Custom; }
    getSize() { return this.channelTypes.length; }
    getCompareFunction() {
        const position = (c) => this.channelTypes.indexOf(c.type);
        return (a, b) => position(a) - position(b);
    }
    isCompatibleWithLayout(layout) {
        if (this.isCustom()) return true;
        const type = typeof layout === "object" && layout !== null ? layout.type : layout;
        return isLayoutCompatibleWithOrder(type, this.type);
    }
}

//==============================================================================
// Layouts

export const LayoutType = { Unknown: 0 };
for (const [value, record] of Object.entries(LAYOUTS)) LayoutType[record[0]] = Number(value);
Object.assign(LayoutType, {
    NumLayouts: 56, NumAuroLayouts: 34, NumCNSMDPLayouts: 1, NumENSLouisLumiereLayouts: 1,
    NumHEMGenevaLayouts: 2, NumIRCAMLayouts: 3, NumVXLayouts: 1, NumNHKLayouts: 1, NumGeometricLayouts: 4,
    Geometric_C_LR_LFE: 1000000, Geometric_C_LRC_LFE: 2000000, Geometric_C_LR: 3000000, Geometric_C_LRC: 4000000,
});

const GEOMETRIC_BASE = 1000000;
const GEOMETRIC_NAMES = {
    1000000: [".1 LR Circle", true, false], 2000000: [".1 LRC Circle", true, true],
    3000000: [".0 LR Circle", false, false], 4000000: [".0 LRC Circle", false, true],
};

const categoryRecord = (size, name, base, member) => ({ size, name, base, getLayoutType: member });
export const LayoutCategory = {
    Unknown: 0, Default: 1, Auro: 1000, CNSMDP: 2000, ENSLouisLumiere: 3000, HEMGeneva: 4000,
    IRCAM: 5000, VX: 6000, NHK: 7000, Geometric: GEOMETRIC_BASE,
    list: [
        categoryRecord(34, "Auro", 1000, (i) => 1000 + i),
        categoryRecord(1, "CNSMDP", 2000, (i) => 2000 + i),
        categoryRecord(1, "ENS Louis Lumiere", 3000, (i) => 3000 + i),
        categoryRecord(2, "HEM Geneva", 4000, (i) => 4000 + i),
        categoryRecord(3, "IRCAM", 5000, (i) => 5000 + i),
        categoryRecord(1, "Velmarch", 6000, (i) => 6000 + i),
        categoryRecord(1, "NHK", 7000, (i) => 7000 + i),
        categoryRecord(54, null, 2, (i) => 2 + i),
        categoryRecord(4, "2D Geometry", GEOMETRIC_BASE, (i, count) => (i + 1) * GEOMETRIC_BASE + count),
    ],
};

export function isLayoutGeometric(type) { return Number(type) >= GEOMETRIC_BASE; }
export function getGeometricLayoutType(type) { return Math.floor(Number(type) / GEOMETRIC_BASE) * GEOMETRIC_BASE; }
export function getGeometricLayoutSize(type) { return Number(type) % GEOMETRIC_BASE; }

const geometricRecord = (type) => GEOMETRIC_NAMES[getGeometricLayoutType(type)];

export function getLayoutCategory(type) {
    type = Number(type);
    for (const c of LayoutCategory.list) {
        const start = c.getLayoutType(0, 0);
        if (type >= start && type < start + c.size) return c;
    }
    return null;
}

export function getLayoutName(type) {
    if (isLayoutGeometric(type)) {
        const g = geometricRecord(type);
        if (!g) return null;
        const n = getGeometricLayoutSize(type);
        return String(g[1] ? n - 1 : n) + g[0];
    }
    const l = LAYOUTS[Number(type)];
    return l ? l[1] : null;
}

export function getLayoutSize(type) {
    if (isLayoutGeometric(type)) return geometricRecord(type) ? getGeometricLayoutSize(type) : 0;
    const l = LAYOUTS[Number(type)];
    return l ? l[3].split(" ").length : 0;
}

export function getCompatibleOrdersForLayout(type) {
    if (isLayoutGeometric(type)) return [PathOrderType.PW, PathOrderType.CW, PathOrderType.CCW];
    const l = LAYOUTS[Number(type)];
    if (!l) return [PathOrderType.Unknown];
    return l[2].split(" ").map((n) => (n === "Default" ? PathOrderType.Unknown : PathOrderType[n]));
}

const getDefaultOrderForLayout = (type) => getCompatibleOrdersForLayout(type)[0];

export function isLayoutCompatibleWithOrder(type, order) {
    return getCompatibleOrdersForLayout(type).includes(Number(order));
}

export function doesLayoutHaveLFE(type) {
    if (isLayoutGeometric(type)) { const g = geometricRecord(type); return !!(g && g[1]); }
    const l = LAYOUTS[Number(type)];
    if (!l) return false;
    if (l[0] === "NHK_22_2") return true;
    const m = /^(?:_|Auro_)\d+_(\d+)/.exec(l[0]);
    return !!m && m[1] === "1";
}

export function doesLayoutExist(type) {
    if (!isLayoutGeometric(type)) return true;
    const n = getGeometricLayoutSize(type) - (doesLayoutHaveLFE(type) ? 1 : 0);
    return n >= 3;
}

const DEFAULT_LAYOUTS = {
    1: "Mono", 2: "Stereo", 3: "_3_0", 5: "_5_0", 6: "_5_1", 7: "_7_0", 8: "_7_1", 9: "_5_0_4",
    10: "_7_1_2_A", 11: "_7_0_4", 12: "_7_1_4", 13: "_9_0_4", 14: "_9_1_4", 15: "_9_0_6", 16: "_9_1_6",
    19: "_11_0_8", 20: "_11_1_8", 24: "NHK_22_2",
};

export function getDefaultLayout(numChannels) {
    const name = DEFAULT_LAYOUTS[numChannels];
    return name ? LayoutType[name] : LayoutType.Geometric_C_LR + numChannels;
}

// "ID", "ID(az/el)", "Label=ID(az/el)" or a numbered loudspeaker "k(az/el)".
function parseChannel(text) {
    const m = /^(?:([^=]+)=)?([^(]+)(?:\(([-\d.]+)\/([-\d.]+)\))?$/.exec(text);
    const [, label, id, az, el] = m;
    const data = {};
    if (/^\d+$/.test(id)) data.type = ChannelType.Custom + Number(id) - 1;
    else data.type = CHANNEL_TYPE_BY_ID[id];
    if (label) data.name = label;
    if (az !== undefined) { data.azimuth = Number(az); data.elevation = Number(el); }
    return new Channel(data);
}

export class Layout extends BaseObject {
    constructor(data) {
        if (typeof data !== "object" || data === null) data = { type: Number(data) };
        super({ type: Number(data.type) || 0 });
        this.order = null;
        this.defaultOrder = null;
        const l = LAYOUTS[this.type];
        if (l) this.channels = l[3].split(" ").map(parseChannel);
        else if (this.isGeometric() && geometricRecord(this.type)) this.channels = [];
        this.setOrder(data.order);
    }

    setOrder(order) {
        if (order === undefined || order === null) order = getDefaultOrderForLayout(this.type);
        if (!(order instanceof PathOrder)) order = new PathOrder(order);
        this.order = order;
        const t = order.type;
        if (this.isGeometric() && this.channels
            && (t === PathOrderType.PW || t === PathOrderType.CW || t === PathOrderType.CCW)) {
            this.buildCircle(t);
        } else if (this.channels && order.isCompatibleWithLayout(this)) {
            if (!order.isDefault()) {
                for (const c of this.channels)
                    if (!order.channelTypes.includes(c.type))
                        console.warn(`Channel ${c.getID()} is not part of the order ${order.getName()}`);
                this.channels.sort(order.getCompareFunction());
            }
            this.updateSiblings();
        } else {
            this.order = null;
        }
        this.storeDefaultOrder();
    }

    buildCircle(orderType) {
        const [, hasLFE, lrc] = geometricRecord(this.type);
        const n = getGeometricLayoutSize(this.type) - (hasLFE ? 1 : 0);
        const step = 360 / n;
        const a0 = lrc ? step : step / 2;
        const angles = [];
        if (orderType === PathOrderType.PW) {
            const pairs = Math.floor(n / 2) - (lrc && n % 2 === 0 ? 1 : 0);
            for (let p = 0; p < pairs; ++p) {
                const a = a0 + p * step;
                angles.push(a, -a);
                if (p === 0 && lrc) {
                    angles.push(0);
                    if (n % 2 === 0) angles.push(180);
                }
            }
            if (!lrc && n % 2 === 1) angles.push(180);
        } else {
            const dir = orderType === PathOrderType.CW ? -1 : 1;
            for (let i = 0; i < n; ++i) angles.push(a0 + dir * i * step);
        }
        this.channels = angles.map((a, i) => new Channel({ type: ChannelType.Custom + i, azimuth: a, elevation: 0 }));
        if (hasLFE) this.channels.push(new Channel(ChannelType.LFE));
    }

    getOrder() { return this.order || new PathOrder(PathOrderType.Unknown); }

    updateSiblings() {
        if (!this.channels) return;
        this.channels.forEach((c) => {
            if (!c.hasDefaultSibling()) return;
            let index = null;
            this.channels.forEach((o, j) => { if (o.type === c.sibling.type) index = j; });
            c.setSiblingIndex(index);
        });
    }

    storeDefaultOrder() {
        const types = (this.channels || []).map((c) => c.type);
        const before = this.defaultOrder;
        this.defaultOrder = types;
        return !!before && types.some((t, i) => before[i] !== t);
    }

    moveChannel({ src, dst }) {
        if (!this.channels || !this.defaultOrder) return;
        const sequence = this.defaultOrder.slice();
        const [moved] = sequence.splice(src, 1);
        sequence.splice(dst, 0, moved);
        const pool = this.channels.slice();
        this.channels = sequence.map((t) => pool.splice(pool.findIndex((c) => c.type === t), 1)[0]);
        this.updateSiblings();
    }

    isValid() { return Array.isArray(this.channels); }
    isGeometric() { return isLayoutGeometric(this.type); }
    getGeometricLayoutType() { return getGeometricLayoutType(this.type); }
    size() { return this.isValid() ? this.channels.length : 0; }
    getName() { return getLayoutName(this.type); }
    getChannel(index) { return index < this.size() ? this.channels[index] : null; }
    findChannel(type) { return (this.channels || []).find((c) => c.type === type) || null; }
    hasLFE() { return doesLayoutHaveLFE(this.type); }
    getChannelGroups() { return [...new Set((this.channels || []).map((c) => c.group))].sort((a, b) => a - b); }
    getCompatibleOrders() { return getCompatibleOrdersForLayout(this.type); }
    isCompatibleWithOrder(order) {
        const t = typeof order === "object" && order !== null ? order.type : order;
        return Number(t) >= PathOrderType.Custom || isLayoutCompatibleWithOrder(this.type, t);
    }
    toString() { return (this.channels || []).map((c) => c.getID()).join(", "); }
}
