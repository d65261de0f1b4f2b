/* Ids of the browse dialog's template and controls; shared by the code and
   the resource script, so plain preprocessor definitions. */
#ifndef QEL_BROWSE_IDS_H
#define QEL_BROWSE_IDS_H

#define IDD_BROWSE 101

#define IDC_STATION 1001
#define IDC_FILE_TYPE 1003
#define IDC_FILE_NUMBER 1004
#define IDC_ELEMENT 1005
#define IDC_BIT_ELEMENT 1006
#define IDC_SUB_ELEMENT 1007
#define IDC_BIT_NUMBER 1008
#define IDC_STATION_SCROLL 1009
#define IDC_FILE_NUMBER_SCROLL 1010
#define IDC_ELEMENT_SCROLL 1015
#define IDC_BIT_NUMBER_SCROLL 1016
#define IDC_ELEMENT_LABEL 1017

#endif
